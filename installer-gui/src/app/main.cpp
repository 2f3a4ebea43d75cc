#include <cstdio>
#include <cstdlib>

#include "run.hpp"

// The program takes no arguments.
int main() {
  kobrethun::gui::run();
  // The window is closed. An install worker may still be running on the pool: end the process
  // here rather than tear down what it uses under it.
  std::fflush(nullptr);
  std::_Exit(0);
}
