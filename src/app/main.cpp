#include "app/cli.h"

int main(int argc, char** argv) { return dorvane::main_entry(argc, argv); }
