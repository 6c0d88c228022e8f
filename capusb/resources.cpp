// Resource store: lookup in the generated table and the run-length
// unpacker. Literal runs (control byte 0x80-0xFF) carry (k & 0x7F) + 1
// masked bytes; fill runs (0x00-0x7F) repeat one unmasked value k + 2
// times.
#include "capusb/resources.h"

#include <cstring>

#include "include/capusb.h"

const ResourceEntry* find_resource(uint32_t id) {
  for (size_t i = 0; i < kResourceCount; ++i) {
    if (kResourceTable[i].id == id) return &kResourceTable[i];
  }
  return nullptr;
}

int32_t unpack_run_length(const uint8_t* packed, uint32_t packed_length, uint8_t* out, uint32_t capacity) {
  uint32_t consumed = 0;
  uint32_t produced = 0;
  while (consumed < packed_length) {
    uint8_t k = packed[consumed];
    uint32_t remaining = packed_length - consumed - 1;
    if (k & 0x80) {
      uint32_t n = (k & 0x7Fu) + 1;
      if (n > remaining) break;  // truncated literal run
      if (n > capacity - produced) return -1;
      const uint8_t* data = packed + consumed + 1;
      for (uint32_t i = 0; i < n; ++i) out[produced + i] = data[i] ^ kResourceMask;
      produced += n;
      consumed += n + 1;
    } else {
      uint32_t n = k + 2u;
      if (remaining < 1) break;  // fill run without its value byte
      if (n > capacity - produced) return -1;
      std::memset(out + produced, packed[consumed + 1], n);
      produced += n;
      consumed += 2;
    }
  }
  return static_cast<int32_t>(produced);
}

int32_t get_resource_into(uint32_t id, void* out, uint32_t capacity) {
  const ResourceEntry* entry = find_resource(id);
  if (!entry || entry->packed_length == 0 || entry->unpacked_length > capacity) return 0;
  int32_t n = unpack_run_length(entry->packed, entry->packed_length, static_cast<uint8_t*>(out),
                                entry->unpacked_length);
  return n < 0 ? 0 : n;
}

uint32_t resource_unpacked_length(uint32_t id) {
  const ResourceEntry* entry = find_resource(id);
  return entry ? entry->unpacked_length : 0;
}

// The caller's area must hold the whole image; the unpacker still writes
// no more than the length the packer recorded for it.
extern "C" int32_t CAPUSB_get_resource(uint32_t id, void* out) {
  const ResourceEntry* entry = find_resource(id);
  if (!entry) return 0;
  return get_resource_into(id, out, entry->unpacked_length);
}
