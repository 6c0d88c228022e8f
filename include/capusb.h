/* libcapusb: access to the USB screen-capture board (boot, FPGA
 * configuration, board record, register port, stream control and reads).
 * Plain C; every function returns 1 for success and 0 for failure unless
 * its comment says otherwise. A handle is the usbfs file descriptor of the
 * open board, 0 meaning none. The functions that talk to the board need a
 * current device: without one they send nothing and return 0. One board per
 * process; not thread-safe. */
#ifndef CAPUSB_H
#define CAPUSB_H

#include <stdint.h>

/* The shared library is built with every symbol hidden; only these
 * declarations are given default visibility. */
#if defined(CAPUSB_LIBRARY_BUILD) && defined(__GNUC__)
#define CAPUSB_API __attribute__((visibility("default")))
#else
#define CAPUSB_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the board, booting its FX2 with the firmware for the packet size
 * (1024, or 512 for any other value) when it shows the bare identity.
 * Returns the current device handle, 0 on failure. */
CAPUSB_API int32_t CAPUSB_open(int32_t packet_size);

/* Closes the current device if there is one. Returns 0. */
CAPUSB_API int32_t CAPUSB_close(void);

/* Current device handle, 0 if none. */
CAPUSB_API int32_t CAPUSB_get_current_device(void);

/* Unpacks the resource image `id` into `out`, which must hold the whole
 * image. Returns the number of bytes written, 0 for an unknown id. */
CAPUSB_API int32_t CAPUSB_get_resource(uint32_t id, void* out);

/* Configures the FPGA from a Xilinx bit file image; the image is only read
 * (its configuration data is bit-reversed on the way out, not in place), so
 * the same image may be passed again. A configuration data length reaching
 * beyond 1 MiB from the image's start is refused before anything is sent.
 * result receives two words of the board's status record. Returns 1 when
 * configured or already up to date, 0 on failure: a transfer that failed or
 * came back short ends the configuration, and the board is then not marked
 * as holding this design. */
CAPUSB_API int32_t CAPUSB_spa3a_init(uint8_t* image, uint32_t result[2]);

/* Reads the board's 128-byte record. Returns 1 when all of it was read. */
CAPUSB_API int32_t CAPUSB_read_eeprom(uint8_t* area);

/* Shifts `bits` (1 to 244) bits through the FPGA's USER1 register. `in`
 * holds (bits + 3) / 8 + 1 bytes, `out` receives (bits + 7) / 8 bytes; the
 * two may be the same area. Returns 1 once sent (transfer errors are not
 * detected), 0 for a bit count outside 1..244 or without a device. */
CAPUSB_API int32_t CAPUSB_spa3a_port(int32_t bits, const uint8_t* in, uint8_t* out);

/* Starts and stops the capture stream on endpoint 0x82. Return 1 once sent
 * (transfer errors are not detected), 0 without a device. */
CAPUSB_API int32_t CAPUSB_fifo_start(void);
CAPUSB_API int32_t CAPUSB_fifo_stop(void);

/* One stream read of `length` bytes without time limit. Returns the number
 * of bytes read, 0 on failure. */
CAPUSB_API int32_t CAPUSB_read_bulk(void* area, int32_t length);

/* Writes the byte-wise sum (no carries) of *a and *b to *result. Returns
 * 0x12345678. */
CAPUSB_API int32_t CAPUSB_test(const uint32_t* a, const uint32_t* b, uint32_t* result);

#ifdef __cplusplus
}
#endif

#endif /* CAPUSB_H */
