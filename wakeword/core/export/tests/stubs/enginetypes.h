/* Test stand-in for the 24-bit DSP toolchain's types: only what the export framing names. A
 * word of these targets holds 24 bits, so the stand-in word type is wider than 16 bits. */
#ifndef EXPORT_STUB_ENGINETYPES_H
#define EXPORT_STUB_ENGINETYPES_H
typedef unsigned int u16;
typedef unsigned int u32;
#define __Y
#endif
