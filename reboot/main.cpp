/*
 * Passes the arguments to reboot_main, whose result becomes the exit status.
 */
#include "reboot.h"

int main(int argc, char** argv) { return reboot_main(argc, argv); }
