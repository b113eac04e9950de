/* The operations update.exe takes from the chip maker's four USB DLLs, as our own declarations.
 * Which DLL exports what, the calling convention and the integer widths beyond the transfer
 * block's are not published; they live here and in the .def files of standin/ only, the one place to adjust
 * once the real DLLs' interface is known.
 *   Zorezeziz     debug log        tsm_init, tsm_uninit, tsm_printf
 *   TsmUsbScanX3  device scan      TsmScanUsbX3Devices, TsmGetDeviceHandle, TsmGetMsNumber,
 *                                  TsmGetUpdateComplete, TsmSetFileCopyCompleteEx
 *   TsmLibusb     control transfers Tsm_Libusb_*
 *   Vantrisk      ROM and bootloader driver: the TsmUsb* block operations, TsmWriteMedia,
 *                                  TsmReadMedia, TsmResetDev
 * Handles are kernel handles (CloseHandle on Windows; file descriptors in the Linux test build). */
#ifndef QW_UPDATE_USBDLLS_H
#define QW_UPDATE_USBDLLS_H

#include <stdint.h>

#ifdef _WIN32
#define TSM_CALL __cdecl
#else
#define TSM_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef void* TsmHandle;

/* The parameter block of the block operations. */
typedef struct UsbTransferBlock {
  TsmHandle handle;
  uint32_t length;
  void* buffer;
  uint32_t* returned_length;
  uint32_t address; /* device address, or the chunk index of TsmWriteMedia */
} UsbTransferBlock;

enum {
  TSM_TEXT_COMMAND_SIZE = 68, /* bytes sent with TsmUsbTplCmd / TsmUsbBulkCmd */
  TSM_TEXT_MAX_LENGTH = 65,   /* the text sits in bytes 0-65 with its NUL */
  TSM_TEXT_FLAG_BYTE = 66,    /* set to 1 */
  TSM_REPLY_SIZE = 64,
  TSM_SCAN_SLOTS = 16,        /* TsmScanUsbX3Devices fills at most this many slots ... */
  TSM_SCAN_SLOT_SIZE = 128,   /* ... of this many bytes, and answers the count found */
  TSM_MS_NUMBER_SIZE = 32
};

#define TSM_CLASS_BURNING "Brimvale Device"
#define TSM_CLASS_MASS_STORAGE "USB Mass Storage Device"

/* Zorezeziz */
int TSM_CALL tsm_init(void);
int TSM_CALL tsm_uninit(void);
int TSM_CALL tsm_printf(const char* format, ...);

/* TsmUsbScanX3 */
int TSM_CALL TsmScanUsbX3Devices(const char* class_name, char** paths);
TsmHandle TSM_CALL TsmGetDeviceHandle(const char* class_name, const char* path);
int TSM_CALL TsmGetMsNumber(const char* path, int flag, char* number_out);
int TSM_CALL TsmGetUpdateComplete(const char* ms_number, char* text_out /* 128 bytes */, uint32_t* value_out);
int TSM_CALL TsmSetFileCopyCompleteEx(const char* ms_number, const char* text, int length);

/* TsmLibusb */
int TSM_CALL Tsm_Libusb_Ctrl_RdWr(TsmHandle handle, uint32_t address, void* buffer, uint32_t length,
                                  int read, uint32_t timeout_ms);
int TSM_CALL Tsm_Libusb_Password(TsmHandle handle, const void* bytes, uint32_t length, uint32_t timeout_ms);
int TSM_CALL Tsm_Libusb_get_chipinfo(TsmHandle handle, void* buffer, uint32_t length, uint32_t page,
                                     uint32_t timeout_ms);
int TSM_CALL Tsm_Libusb_bl2_test(TsmHandle handle, uint32_t timeout_ms, int argc, char** argv);
int TSM_CALL Tsm_Libusb_bl2_boot(TsmHandle handle, uint32_t timeout_ms, int argc, char** argv);

/* Vantrisk */
int TSM_CALL TsmUsbIdentifyHost(UsbTransferBlock* block);
int TSM_CALL TsmUsbTplCmd(UsbTransferBlock* block);
int TSM_CALL TsmUsbBulkCmd(UsbTransferBlock* block);
int TSM_CALL TsmUsbReadStatus(UsbTransferBlock* block);
int TSM_CALL TsmUsbWriteLargeMem(UsbTransferBlock* block);
int TSM_CALL TsmUsbReadLargeMem(UsbTransferBlock* block);
int TSM_CALL TsmUsbCtrlWr(UsbTransferBlock* block);
int TSM_CALL TsmUsbRunBinCode(UsbTransferBlock* block);
int TSM_CALL TsmWriteMedia(UsbTransferBlock* block);
int TSM_CALL TsmReadMedia(UsbTransferBlock* block);
int TSM_CALL TsmResetDev(UsbTransferBlock* block);
int TSM_CALL TsmUsbburn(TsmHandle handle, const char* path, uint32_t load_address, const char* media,
                        uint32_t marker, int reserved0, int block_size, int reserved1);

#ifdef __cplusplus
}
#endif

#endif
