// The page shown while the application state loads: empty, with a centred progress indicator.
#pragma once

#include <QWidget>

namespace zelvon {

class Splash final : public QWidget {
    Q_OBJECT
public:
    explicit Splash(QWidget* parent = nullptr);
};

} // namespace zelvon
