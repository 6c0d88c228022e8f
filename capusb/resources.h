// Resource store: the packed images built into the deliverable (FX2
// firmware, FPGA bit files, the graphics image or the library's extra
// image) and their run-length unpacker. The tables are generated at build
// time by tools/resource_packer from the images in resources/.
#pragma once

#include <cstddef>
#include <cstdint>

// Mask byte XORed into the data bytes of literal runs. The packer
// (tools/resource_packer/pack_resources.py) uses the same value.
inline constexpr uint8_t kResourceMask = 0xA5;

// Identifiers of the images.
inline constexpr uint32_t kResourceFirmware512 = 0x200001;
inline constexpr uint32_t kResourceFirmware1024 = 0x200002;
inline constexpr uint32_t kResourceFpgaMode1 = 0x300001;
inline constexpr uint32_t kResourceFpgaTestPattern = 0x300002;
inline constexpr uint32_t kResourceFpgaMode3 = 0x300003;
inline constexpr uint32_t kResourceGraphics = 0x100002;  // viewer only
inline constexpr uint32_t kResourceFpgaIdle = 0x400001;  // library only

struct ResourceEntry {
  uint32_t id;
  const uint8_t* packed;
  uint32_t packed_length;
  uint32_t unpacked_length;  // recorded by the packer
};

// The generated table of this build (viewer or library).
extern const ResourceEntry kResourceTable[];
extern const size_t kResourceCount;

// The entry of `id`, nullptr when this build does not hold it.
const ResourceEntry* find_resource(uint32_t id);

// Unpacks `packed_length` packed bytes into `out`, writing at most
// `capacity` bytes. Never reads beyond the packed bytes: a run that would
// reach past them ends the image (it is not unpacked). Returns the number
// of bytes written, or -1 (having written nothing beyond `capacity`) when
// the output would exceed `capacity`.
int32_t unpack_run_length(const uint8_t* packed, uint32_t packed_length, uint8_t* out, uint32_t capacity);

// Unpacks image `id` into an area of `capacity` bytes. Returns the
// unpacked length; 0 for an identifier this build does not hold, an empty
// entry, or an image longer than the area (then nothing is written).
int32_t get_resource_into(uint32_t id, void* out, uint32_t capacity);

// Unpacked length of image `id`, 0 when not held.
uint32_t resource_unpacked_length(uint32_t id);
