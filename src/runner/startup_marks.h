// Start-up marks, for the start-up benchmark (bench/startup_bench.py). Off unless ZELVON_STARTUP_MARKS is set:
// then the program writes to standard error
//   zelvon-startup: first-paint <ms> ms      once the main window has been painted for the first time
//   zelvon-startup: sign-in-page <ms> ms     once the sign-in page has been painted for the first time
// with the milliseconds since main() began, and with ZELVON_STARTUP_MARKS=quit it ends after the second line.
#pragma once

#include <chrono>

class QApplication;

namespace zelvon {

// Watches the application's paint events when the variable asks for marks; does nothing otherwise.
void installStartupMarks(QApplication& application, std::chrono::steady_clock::time_point started);

} // namespace zelvon
