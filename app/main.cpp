/*
 * Tunes the allocator before the shell starts and allocates in earnest.
 */
#include "runtime.hpp"
#include "shell/app_main.hpp"

int main(int argc, char** argv) {
  orvn::app::tune_allocator();
  orvn::shell::app_main(argc, argv);
}
