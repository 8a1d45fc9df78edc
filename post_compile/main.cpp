#include "post_compile.h"

int main(int argc, char** argv) { return post_compile_main(argc, argv); }
