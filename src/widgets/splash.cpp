/*
 * Builds a loading page around a progress bar that needs no updates from outside.
 */
#include "widgets/splash.h"

#include <QProgressBar>
#include <QVBoxLayout>

namespace zelvon {

Splash::Splash(QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("splash"));
    auto* progress = new QProgressBar(this);
    progress->setObjectName(QStringLiteral("splashProgress"));
    // No range: the indicator runs until the page is replaced.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedWidth(160);
    // With the text hidden and no value to report, this name is what a screen reader has to go by.
    progress->setAccessibleName(QStringLiteral("Loading"));

    auto* layout = new QVBoxLayout(this);
    // Equal stretches above and below keep the bar in the vertical middle.
    layout->addStretch();
    layout->addWidget(progress, 0, Qt::AlignHCenter);
    layout->addStretch();
}

} // namespace zelvon
