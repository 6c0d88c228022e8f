/* A client of the installed libcapusb: built against the installed header
 * and pkg-config file, it uses the library as any program would, without a
 * board attached. Prints one line per failed check; exits 0 when all pass. */
#include <capusb.h>

#include <stdio.h>
#include <string.h>

static int failures;

static void check(int ok, const char* what) {
  if (!ok) {
    printf("FAIL: %s\n", what);
    failures++;
  }
}

static void check_sum(uint32_t a, uint32_t b, uint32_t expected) {
  uint32_t result = 0xDEADBEEF;
  char what[96];
  snprintf(what, sizeof what, "CAPUSB_test(%08X, %08X) = %08X", (unsigned)a, (unsigned)b, (unsigned)expected);
  check(CAPUSB_test(&a, &b, &result) == 0x12345678 && result == expected, what);
}

int main(void) {
  static uint8_t area[1 << 20];
  static const uint32_t ids[] = {0x200001, 0x200002, 0x300001, 0x300002, 0x300003, 0x400001};
  uint32_t a, b, words[2];
  unsigned i;

  check_sum(0x01FF7F80, 0x01010101, 0x02008081);
  check_sum(0x80808080, 0x80808080, 0x00000000);
  check_sum(0x000000FF, 0x00000001, 0x00000000);
  check_sum(0x00000000, 0x00000000, 0x00000000);

  /* The result word may be one of the inputs. */
  a = 0x01FF7F80;
  b = 0x01010101;
  check(CAPUSB_test(&a, &b, &a) == 0x12345678 && a == 0x02008081 && b == 0x01010101, "result over a");
  a = 0x01FF7F80;
  check(CAPUSB_test(&a, &b, &b) == 0x12345678 && b == 0x02008081 && a == 0x01FF7F80, "result over b");
  a = 0x80FF4001;
  check(CAPUSB_test(&a, &a, &a) == 0x12345678 && a == 0x00FE8002, "a, b and result one word");

  for (i = 0; i < sizeof ids / sizeof ids[0]; ++i) {
    char what[64];
    int32_t n;
    memset(area, 0, sizeof area);
    n = CAPUSB_get_resource(ids[i], area);
    snprintf(what, sizeof what, "CAPUSB_get_resource(%06X) unpacks", (unsigned)ids[i]);
    check(n > 0 && n <= (int32_t)sizeof area, what);
    if ((ids[i] >> 16) == 0x30) {
      /* A Xilinx bit file: the fixed 13-byte header, then the 'a' field. */
      static const uint8_t head[13] = {0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F,
                                       0xF0, 0x0F, 0xF0, 0x00, 0x00, 0x01};
      snprintf(what, sizeof what, "resource %06X is a bit file", (unsigned)ids[i]);
      check(n > 13 && memcmp(area, head, 13) == 0 && area[13] == 'a', what);
    }
  }
  memset(area, 0x5A, 16);
  check(CAPUSB_get_resource(0x100002, area) == 0 && area[0] == 0x5A, "0x100002 is not in the library");

  check(CAPUSB_get_current_device() == 0, "no current device at start");
  check(CAPUSB_close() == 0, "CAPUSB_close without a device returns 0");
  check(CAPUSB_get_current_device() == 0, "still no current device");

  /* Six fields and none of them 'e': the library says so, sends nothing. */
  {
    static uint8_t image[128] = {0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F,
                                 0xF0, 0x0F, 0xF0, 0x00, 0x00, 0x01};
    static const char tags[6] = {'a', 'b', 'c', 'd', 'f', 'g'};
    unsigned off = 13, f;
    for (f = 0; f < 6; ++f) {
      image[off] = (uint8_t)tags[f];
      image[off + 1] = 0;
      image[off + 2] = 8;
      memcpy(image + off + 3, "00:00:01", 8);
      off += 11;
    }
    image[off] = 'e';
    words[0] = words[1] = 7;
    fflush(stdout);
    check(CAPUSB_spa3a_init(image, words) == 0 && words[0] == 0 && words[1] == 0, "no 'e' field fails");
  }

  /* Without an open board nothing is sent (descriptor 0 is this program's
   * standard input) and every board operation returns 0; the bit file is
   * only read. */
  {
    static uint8_t copy[1 << 20];
    uint8_t io[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t record[128];
    int32_t n;
    memset(area, 0, sizeof area);
    n = CAPUSB_get_resource(0x300001, area);
    memcpy(copy, area, sizeof copy);
    words[0] = words[1] = 7;
    check(n > 0 && CAPUSB_spa3a_init(area, words) == 0 && words[0] == 0 && words[1] == 0,
          "CAPUSB_spa3a_init without a device fails");
    check(memcmp(area, copy, sizeof copy) == 0, "CAPUSB_spa3a_init leaves the image as it was");
    check(CAPUSB_spa3a_port(48, io, io) == 0 && io[0] == 1 && io[5] == 6,
          "CAPUSB_spa3a_port without a device fails");
    check(CAPUSB_read_eeprom(record) == 0, "CAPUSB_read_eeprom without a device fails");
    check(CAPUSB_fifo_start() == 0, "CAPUSB_fifo_start without a device fails");
    check(CAPUSB_fifo_stop() == 0, "CAPUSB_fifo_stop without a device fails");
    check(CAPUSB_read_bulk(record, sizeof record) == 0, "CAPUSB_read_bulk without a device fails");
  }

  printf("%s\n", failures ? "client: failed" : "client: ok");
  return failures ? 1 : 0;
}
