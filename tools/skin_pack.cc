// skin_pack: makes the installer's skin archive at build time.
//
//   skin_pack OUT.zip SKIN_FOLDER
//
// Every XML layout under SKIN_FOLDER goes into the archive under its name
// relative to the folder ("veltri_install_ui.xml", "sub/x.xml"). Every
// "img/..." image a layout names (in any attribute, plainly or as the
// file='...' part of an image text) goes in beside them: the file of that
// name under SKIN_FOLDER when there is one, else a plain PNG of the size the
// layout gives the control (its width and height, else those of the nearest
// element above that gives them, the Window's "size" included), 16 x 16
// where nothing gives a size. An image named at several sizes is made at
// the largest. Entries are in name order with a fixed time, so the same
// skin always gives the same bytes.
//
// Exit codes: 0 done, 1 a layout could not be read or the archive not
// written, 2 bad arguments.
#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <pugixml.hpp>

namespace fs = std::filesystem;

namespace {

constexpr int kDefaultSide = 16;
constexpr int kLargestSide = 4096;

struct Size {
  int width = 0;
  int height = 0;
};

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::optional<int> ParsePositive(const std::string& text) {
  try {
    size_t used = 0;
    int v = std::stoi(text, &used);
    if (used != text.size() || v <= 0) return std::nullopt;
    return std::min(v, kLargestSide);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The image file an attribute names: the value itself or its file='...' part,
// when it lies under "img/".
std::optional<std::string> ImageName(const std::string& value) {
  std::string name = value;
  auto at = value.find("file='");
  if (at != std::string::npos) {
    auto end = value.find('\'', at + 6);
    if (end == std::string::npos) return std::nullopt;
    name = value.substr(at + 6, end - at - 6);
  }
  while (!name.empty() && name.front() == ' ') name.erase(name.begin());
  while (!name.empty() && name.back() == ' ') name.pop_back();
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  if (Lower(name).rfind("img/", 0) != 0 || name.find("..") != std::string::npos) return std::nullopt;
  // A file name with an image's extension; any other text is no image.
  static const char* const kExtensions[] = {".png", ".jpg", ".jpeg", ".bmp", ".gif", ".ico"};
  const std::string lower = Lower(name);
  for (const char* ext : kExtensions) {
    const std::string e(ext);
    if (lower.size() > 4 + e.size() && lower.compare(lower.size() - e.size(), e.size(), e) == 0 &&
        lower.find(' ') == std::string::npos) {
      return name;
    }
  }
  return std::nullopt;
}

// Width and height an element gives, each inherited from the nearest
// element above that gives it.
Size ElementSize(const pugi::xml_node& node, Size inherited) {
  Size size = inherited;
  if (auto w = ParsePositive(node.attribute("width").value())) size.width = *w;
  if (auto h = ParsePositive(node.attribute("height").value())) size.height = *h;
  std::string whole = node.attribute("size").value();
  auto comma = whole.find(',');
  if (comma != std::string::npos) {
    if (auto w = ParsePositive(whole.substr(0, comma))) size.width = *w;
    if (auto h = ParsePositive(whole.substr(comma + 1))) size.height = *h;
  }
  return size;
}

// Images by folded name: (the name as first written, its size).
using Images = std::map<std::string, std::pair<std::string, Size>>;

void CollectImages(const pugi::xml_node& node, Size inherited, Images& images) {
  Size size = ElementSize(node, inherited);
  for (const pugi::xml_attribute& attr : node.attributes()) {
    auto name = ImageName(attr.value());
    if (!name) continue;
    // One image whatever the case of its name (the kit folds names); the
    // first spelling names the entry.
    auto [it, added] = images.try_emplace(Lower(*name), *name, Size{});
    Size& slot = it->second.second;
    slot.width = std::max(slot.width, size.width > 0 ? size.width : kDefaultSide);
    slot.height = std::max(slot.height, size.height > 0 ? size.height : kDefaultSide);
  }
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() == pugi::node_element) CollectImages(child, size, images);
  }
}

void AppendBe32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void AppendChunk(std::string& out, const char* type, const std::string& data) {
  AppendBe32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  AppendBe32(out, static_cast<std::uint32_t>(
                      crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// A plain RGBA PNG of one colour, taken from the image's name so that two
// images can be told apart.
std::string PlainPng(const std::string& name, Size size) {
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : name) hash = (hash ^ c) * 16777619u;
  const unsigned char pixel[4] = {static_cast<unsigned char>(hash), static_cast<unsigned char>(hash >> 8),
                                  static_cast<unsigned char>(hash >> 16), 0xFF};
  std::string raw;
  raw.reserve(static_cast<size_t>(size.height) * (1 + static_cast<size_t>(size.width) * 4));
  for (int y = 0; y < size.height; ++y) {
    raw.push_back('\0');  // no filter
    for (int x = 0; x < size.width; ++x) raw.append(reinterpret_cast<const char*>(pixel), 4);
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 9);
  packed.resize(packed_size);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  AppendBe32(header, static_cast<std::uint32_t>(size.width));
  AppendBe32(header, static_cast<std::uint32_t>(size.height));
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter, no interlace
  AppendChunk(png, "IHDR", header);
  AppendChunk(png, "IDAT", packed);
  AppendChunk(png, "IEND", "");
  return png;
}

std::optional<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The file under the skin folder that an entry name stands for, found
// without regard to case as the kit finds entries.
std::optional<fs::path> FindSkinFile(const fs::path& root, const std::string& name) {
  std::error_code ec;
  fs::path exact = root / name;
  if (fs::is_regular_file(exact, ec)) return exact;
  const std::string folded = Lower(name);
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    if (Lower(fs::relative(it->path(), root, ec).generic_string()) == folded) return it->path();
  }
  return std::nullopt;
}

bool WriteZip(const fs::path& out, const std::map<std::string, std::string>& entries) {
  fs::path temp = out;
  temp += ".part";
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  bool ok = archive_write_open_filename(a, temp.c_str()) == ARCHIVE_OK;
  for (const auto& [name, bytes] : entries) {
    if (!ok) break;
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
    archive_entry_set_mtime(e, 1767225600, 0);  // 2026-01-01
    ok = archive_write_header(a, e) == ARCHIVE_OK &&
         archive_write_data(a, bytes.data(), bytes.size()) == static_cast<la_ssize_t>(bytes.size());
    archive_entry_free(e);
  }
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  std::error_code ec;
  if (ok) fs::rename(temp, out, ec);
  if (!ok || ec) {
    fs::remove(temp, ec);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: skin_pack OUT.zip SKIN_FOLDER\n");
    return 2;
  }
  const fs::path out = argv[1];
  const fs::path root = argv[2];
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    std::fprintf(stderr, "skin_pack: %s is no folder\n", root.c_str());
    return 2;
  }

  std::vector<fs::path> layouts;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec) && Lower(it->path().extension().string()) == ".xml") layouts.push_back(it->path());
  }
  std::sort(layouts.begin(), layouts.end());

  std::map<std::string, std::string> entries;
  Images images;
  for (const fs::path& layout : layouts) {
    auto bytes = ReadFile(layout);
    pugi::xml_document doc;
    if (!bytes || !doc.load_buffer(bytes->data(), bytes->size())) {
      std::fprintf(stderr, "skin_pack: %s is no readable XML layout\n", layout.c_str());
      return 1;
    }
    entries[fs::relative(layout, root).generic_string()] = *bytes;
    for (const pugi::xml_node& child : doc.children()) {
      if (child.type() == pugi::node_element) CollectImages(child, Size{}, images);
    }
  }

  for (const auto& [folded, image] : images) {
    const auto& [name, size] = image;
    if (auto file = FindSkinFile(root, name)) {
      auto bytes = ReadFile(*file);
      if (!bytes) {
        std::fprintf(stderr, "skin_pack: cannot read %s\n", file->c_str());
        return 1;
      }
      entries[name] = *bytes;
    } else {
      entries[name] = PlainPng(name, size);
    }
  }

  if (!WriteZip(out, entries)) {
    std::fprintf(stderr, "skin_pack: cannot write %s\n", out.c_str());
    return 1;
  }
  std::printf("skin_pack: %zu layouts, %zu images\n", layouts.size(), entries.size() - layouts.size());
  return 0;
}
