#include "shell/app_main.hpp"

int main(int argc, char** argv) { orvn::shell::app_main(argc, argv); }
