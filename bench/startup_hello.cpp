// The yardstick of the start-up benchmark (bench/startup_bench.py): a Qt Widgets hello world built with the
// project's flags. One window of the program's size and place with a label; once the window has been painted it
// writes "zelvon-startup: first-paint <ms> ms" (milliseconds since main() began) to standard error, as the program
// does with ZELVON_STARTUP_MARKS set, and ends.
#include <chrono>
#include <cstdio>

#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

namespace {

class HelloWindow final : public QWidget {
public:
    explicit HelloWindow(std::chrono::steady_clock::time_point started)
        : _started(started) {}

protected:
    void paintEvent(QPaintEvent* event) override {
        QWidget::paintEvent(event);
        if (_painted)
            return;
        _painted = true;
        // Taken when the event loop turns again, after the whole window has been painted.
        QTimer::singleShot(0, this, [this] {
            const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - _started);
            std::fprintf(stderr, "zelvon-startup: first-paint %.1f ms\n", elapsed.count());
            QCoreApplication::exit(0);
        });
    }

private:
    std::chrono::steady_clock::time_point _started;
    bool _painted = false;
};

} // namespace

int main(int argc, char** argv) {
    const auto started = std::chrono::steady_clock::now();
    QApplication app(argc, argv);
    HelloWindow window(started);
    window.setWindowTitle(QStringLiteral("Hello"));
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("Hello, world"), &window), 0, Qt::AlignCenter);
    window.move(10, 10);
    window.resize(1280, 720);
    window.show();
    return QApplication::exec();
}
