/*
 * Builds what the live server sends viewers. JSON messages go through an ordered JSON type and one
 * dump helper that replaces bytes that are not UTF-8. The binary headers are fixed-size byte
 * arrays filled one byte at a time, least significant first, so their layout is the same on any
 * host. A channel's schema travels as padded standard base64 of its descriptor set.
 */
#include "LiveProtocol.h"

#include <nlohmann/json.hpp>

namespace Vantrel {
namespace Live {

namespace {

// Ordered, so that "op" comes first, as in the protocol's examples.
using Json = nlohmann::ordered_json;

// Texts that are not UTF-8 are written with U+FFFD in place of the bad bytes: a text frame must
// be UTF-8, and this never throws.
std::string text(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Byte i gets bits 8i to 8i+7. For example, 0x0102 written with 2 bytes stores 0x02 and then 0x01.
// The caller keeps at + bytes within N.
template <std::size_t N>
void putLittleEndian(std::array<uint8_t, N>& out, std::size_t at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

// Standard base64 with '=' padding. An empty input gives an empty string.
std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Each full group of 3 bytes makes 24 bits, read as four 6-bit indices from bit 18 down. The
  // bytes 00 00 01 give group 1 and so "AAAB".
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group = static_cast<uint8_t>(bytes[i]) << 16 |
                           static_cast<uint8_t>(bytes[i + 1]) << 8 |
                           static_cast<uint8_t>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(group >> shift) & 63];
  }
  // One leftover byte gives two characters and "=="; two give three characters and "=". For
  // example, a lone 0xFF makes group 0xFF0000, indices 63 and 48, and so "/w==".
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string serverInfoJson(const std::string& name, const std::string& sessionId) {
  // Viewers may not publish, set parameters or call services: time is all that is offered.
  return text(Json{{"op", "serverInfo"},
                   {"name", name},
                   {"capabilities", Json::array({"time"})},
                   {"sessionId", sessionId}});
}

// Message encoding and schema encoding are both fixed to protobuf. Each pointer must stay valid
// while the JSON is built.
std::string advertiseJson(const std::vector<std::pair<uint32_t, const ChannelInfo*>>& channels) {
  Json list = Json::array();
  for (const auto& [id, channel] : channels) {
    list.push_back(Json{{"id", id},
                        {"topic", channel->topic},
                        {"encoding", "protobuf"},
                        {"schemaName", channel->schemaName},
                        {"schema", base64(channel->descriptorSet)},
                        {"schemaEncoding", "protobuf"}});
  }
  return text(Json{{"op", "advertise"}, {"channels", std::move(list)}});
}

std::string unadvertiseJson(const std::vector<uint32_t>& channelIds) {
  return text(Json{{"op", "unadvertise"}, {"channelIds", channelIds}});
}

// The level goes out as its number: Info 0, Warning 1, Error 2.
std::string statusJson(StatusLevel level, const std::string& message) {
  return text(Json{{"op", "status"}, {"level", static_cast<int>(level)}, {"message", message}});
}

// The 13 bytes are laid out as the opcode at 0, the subscription id at 1 to 4 and the timestamp in
// ns at 5 to 12. Subscription 7 puts 07 00 00 00 at bytes 1 to 4.
MessageDataHeader messageDataHeader(uint32_t subscriptionId, uint64_t timestampNs) {
  MessageDataHeader header{};
  header[0] = kMessageDataOpcode;
  putLittleEndian(header, 1, subscriptionId, 4);
  putLittleEndian(header, 5, timestampNs, 8);
  return header;
}

// Nine bytes: the opcode, then the 8-byte timestamp.
TimeMessage timeMessage(uint64_t timestampNs) {
  TimeMessage message{};
  message[0] = kTimeOpcode;
  putLittleEndian(message, 1, timestampNs, 8);
  return message;
}

}  // namespace Live
}  // namespace Vantrel
