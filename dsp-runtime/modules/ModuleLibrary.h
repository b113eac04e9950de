#pragma once
// The DSP module library: the class table every new runtime instance is given.
//
// The table lists each library class once, in ascending class id (tuning opcodes 13 and 14
// report it by index). Test classes never join it; tests and tools that need them install the
// library together with their own table.

#include "dsp-runtime/DspTypes.h"

namespace velmora::dsp::modules {

const ClassTable& ModuleClassTable();

// Makes the library (plus the extra classes, when given) the class table of the instances
// created from now on.
void InstallModuleClassTable();
void InstallModuleClassTable(const ClassTable& extra);

// Installs the library unless the process has already chosen a class table (a test or tool that
// installed the library with its own classes first keeps them). Call it before the first instance.
void InstallModuleClassTableUnlessChosen();

}  // namespace velmora::dsp::modules
