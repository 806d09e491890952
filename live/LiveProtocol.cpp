#include "LiveProtocol.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace Vantrel {
namespace Live {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void putString(Writer& writer, const std::string& text) {
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

std::string finished(const rapidjson::StringBuffer& buffer) {
  return std::string(buffer.GetString(), buffer.GetSize());
}

template <std::size_t N>
void putLittleEndian(std::array<uint8_t, N>& out, std::size_t at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group = static_cast<uint8_t>(bytes[i]) << 16 |
                           static_cast<uint8_t>(bytes[i + 1]) << 8 |
                           static_cast<uint8_t>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(group >> shift) & 63];
  }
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
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  writer.StartObject();
  writer.Key("op");
  writer.String("serverInfo");
  writer.Key("name");
  putString(writer, name);
  // Viewers may not publish, set parameters or call services: time is all that is offered.
  writer.Key("capabilities");
  writer.StartArray();
  writer.String("time");
  writer.EndArray();
  writer.Key("sessionId");
  putString(writer, sessionId);
  writer.EndObject();
  return finished(buffer);
}

std::string advertiseJson(const std::vector<std::pair<uint32_t, const ChannelInfo*>>& channels) {
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  writer.StartObject();
  writer.Key("op");
  writer.String("advertise");
  writer.Key("channels");
  writer.StartArray();
  for (const auto& [id, channel] : channels) {
    writer.StartObject();
    writer.Key("id");
    writer.Uint(id);
    writer.Key("topic");
    putString(writer, channel->topic);
    writer.Key("encoding");
    writer.String("protobuf");
    writer.Key("schemaName");
    putString(writer, channel->schemaName);
    writer.Key("schema");
    putString(writer, base64(channel->descriptorSet));
    writer.Key("schemaEncoding");
    writer.String("protobuf");
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
  return finished(buffer);
}

std::string unadvertiseJson(const std::vector<uint32_t>& channelIds) {
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  writer.StartObject();
  writer.Key("op");
  writer.String("unadvertise");
  writer.Key("channelIds");
  writer.StartArray();
  for (const uint32_t id : channelIds) writer.Uint(id);
  writer.EndArray();
  writer.EndObject();
  return finished(buffer);
}

std::string statusJson(StatusLevel level, const std::string& message) {
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  writer.StartObject();
  writer.Key("op");
  writer.String("status");
  writer.Key("level");
  writer.Int(static_cast<int>(level));
  writer.Key("message");
  putString(writer, message);
  writer.EndObject();
  return finished(buffer);
}

MessageDataHeader messageDataHeader(uint32_t subscriptionId, uint64_t timestampNs) {
  MessageDataHeader header{};
  header[0] = kMessageDataOpcode;
  putLittleEndian(header, 1, subscriptionId, 4);
  putLittleEndian(header, 5, timestampNs, 8);
  return header;
}

TimeMessage timeMessage(uint64_t timestampNs) {
  TimeMessage message{};
  message[0] = kTimeOpcode;
  putLittleEndian(message, 1, timestampNs, 8);
  return message;
}

}  // namespace Live
}  // namespace Vantrel
