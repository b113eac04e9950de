/* Test stand-in for the flavour-6 toolchain's definitions named by the export framing. */
#ifndef EXPORT_STUB_CUSTOMERCTDEFS_H
#define EXPORT_STUB_CUSTOMERCTDEFS_H
typedef unsigned short u16;
typedef unsigned int u32;
#define ALTMEM
#define __DATA_SEGMENT_DSP_MOD_YM32_ROM__
#endif
