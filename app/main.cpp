// qt-quillwren-app: start-up in its fixed order, then wait for the life of the process.

#include "app/DaemonMain.h"

int main(int argc, char** argv) { return velmora::quillwren::daemonMain(argc, argv); }
