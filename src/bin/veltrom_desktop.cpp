// veltrom-desktop: the application.

#include "shell_gtk/desktop.hpp"

int main(int argc, char** argv) { return veltrom::shell_gtk::run(argc, argv); }
