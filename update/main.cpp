/*
 * Hands the command line to update_main and returns its status.
 */
#include "update/UpdateTool.h"

int main(int argc, char** argv) { return update::update_main(argc, argv); }
