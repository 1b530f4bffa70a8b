// The report SDK's tag-length decoder over every structure it reads: the
// input is an encoded structure; its first byte picks which one.
#include <cstdint>
#include <string>

#include "report/report_structs.h"
#include "report/tag_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t pick = data[0];
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  TagReader in(bytes.data(), static_cast<long long>(bytes.size()));
  // Any byte reaches a case: 4 or 11 picks the response package, 5 or 12 the envelope, and 6 or 13
  // the generic reads.
  switch (pick % 7) {
    case 0: {
      EventRecord record;
      record.Read(in);
      break;
    }
    case 1: {
      RequestPackage package;
      package.Read(in);
      break;
    }
    case 2: {
      SocketRequestPackage package;
      package.Read(in);
      break;
    }
    case 3: {
      SocketResponsePackage package;
      package.Read(in);
      break;
    }
    case 4: {
      ResponsePackage package;
      // Read inside a struct, matching how the seed writer encodes the response package.
      in.ReadStruct([&](TagReader& inner) { return package.Read(inner); });
      break;
    }
    case 5: {
      JovPacket envelope;
      // The envelope decodes from the whole byte string rather than from the reader, and its
      // detail is looked up only after a clean decode.
      if (envelope.Decode(bytes) == kTagOk) {
        std::string detail;
        envelope.FindDetail(&detail);
      }
      break;
    }
    default: {
      // The generic reads a structure's reader is built of.
      std::string text;
      TagMap map;
      TagArray list{"x"};
      std::vector<std::pair<std::string, std::string>> entries;
      // Fields are read by tags 0 to 4, and the simple list at tag 3 is read into the same string
      // as tag 0; any bytes left in the struct are skipped afterwards.
      in.ReadString(&text, 0, false);
      in.ReadMap(&map, 1, false);
      in.ReadStringMap(&entries, 2, false);
      in.ReadSimpleList(&text, 3);
      in.ReadList(&list, 4);
      in.SkipToStructEnd();
      // Each key and each value read from the map is also run through the string-field decoder.
      for (const std::string& key : map.keys.elements) {
        std::string decoded;
        TagReader::DecodeStringField(key, &decoded);
      }
      for (const std::string& value : map.values.elements) {
        std::string decoded;
        TagReader::DecodeStringField(value, &decoded);
      }
      break;
    }
  }
  return 0;
}
