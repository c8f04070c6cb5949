/*
 * Builds ISO media boxes as byte strings and appends an XMP one to a copied clip.
 */
#include "support/mp4_boxes.h"

#include "support/fixtures.h"

namespace vltest {

std::string mp4_box(const std::string& type, const std::string& payload) {
  // The size counts the eight header bytes too: a 20-byte payload gives 28, written as 00 00 00
  // 1c.
  uint32_t size = static_cast<uint32_t>(8 + payload.size());
  std::string box;
  for (int i = 3; i >= 0; --i) box += static_cast<char>((size >> (8 * i)) & 0xff);
  return box + type.substr(0, 4) + payload;
}

void copy_with_xmp_uuid_box(const std::string& clip, const std::string& to, const std::string& packet) {
  static const std::string kXmpUuid("\xbe\x7a\xcf\xcb\x97\xa9\x42\xe8\x9c\x71\x99\x94\x91\xe3\xaf\xac", 16);
  write_file(to, read_file(clip) + mp4_box("uuid", kXmpUuid + packet));
}

}  // namespace vltest
