/* Test stand-in for the flavour-13 toolchain's definitions named by the export framing. */
#ifndef EXPORT_STUB_NLPDEFS_H
#define EXPORT_STUB_NLPDEFS_H
typedef unsigned short u16;
typedef unsigned int u32;
#define NDATA
#define _EXTMEM
/* A far pointer to the data array; here a declaration of that array. */
#define LONGPTR(pointer, data) extern u16 data[]
#endif
