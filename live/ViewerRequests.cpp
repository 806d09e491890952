#include "ViewerRequests.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <array>
#include <cstdio>

namespace Vantrel {
namespace Live {

namespace {

using Kind = ViewerRequest::Kind;

ViewerRequest refused(std::string why) {
  ViewerRequest request;
  request.kind = Kind::Refused;
  request.refusal = std::move(why);
  return request;
}

// Operations of the protocol that belong to capabilities this server does not offer.
constexpr std::array<const char*, 8> kNotOffered = {"getParameters",
                                                    "setParameters",
                                                    "subscribeParameterUpdates",
                                                    "fetchAsset",
                                                    "unsubscribeParameterUpdates",
                                                    "subscribeConnectionGraph",
                                                    "unsubscribeConnectionGraph",
                                                    "unadvertiseServices"};

constexpr char kNoPublishing[] = "publishing is not offered: the server has no clientPublish";

ViewerRequest parseSubscribe(const rapidjson::Value& message) {
  const auto member = message.FindMember("subscriptions");
  if (member == message.MemberEnd() || !member->value.IsArray())
    return refused("subscribe without a \"subscriptions\" array");
  ViewerRequest request;
  request.kind = Kind::Subscribe;
  for (const rapidjson::Value& item : member->value.GetArray()) {
    const auto id = item.IsObject() ? item.FindMember("id") : item.MemberEnd();
    const auto channel = item.IsObject() ? item.FindMember("channelId") : item.MemberEnd();
    if (!item.IsObject() || id == item.MemberEnd() || channel == item.MemberEnd() ||
        !id->value.IsUint() || !channel->value.IsUint())
      return refused("subscribe: each subscription needs an \"id\" and a \"channelId\" (uint32)");
    request.subscriptions.push_back({id->value.GetUint(), channel->value.GetUint()});
  }
  return request;
}

ViewerRequest parseUnsubscribe(const rapidjson::Value& message) {
  const auto member = message.FindMember("subscriptionIds");
  if (member == message.MemberEnd() || !member->value.IsArray())
    return refused("unsubscribe without a \"subscriptionIds\" array");
  ViewerRequest request;
  request.kind = Kind::Unsubscribe;
  for (const rapidjson::Value& id : member->value.GetArray()) {
    if (!id.IsUint()) return refused("unsubscribe: each subscription id is a uint32");
    request.subscriptionIds.push_back(id.GetUint());
  }
  return request;
}

ViewerRequest parseText(std::string_view bytes) {
  rapidjson::Document document;
  // Iterative, so that deep nesting costs heap within the message bound, not stack.
  document.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag>(bytes.data(),
                                                                                     bytes.size());
  if (document.HasParseError()) {
    return refused(std::string("not JSON: ") +
                   rapidjson::GetParseError_En(document.GetParseError()) + " at offset " +
                   std::to_string(document.GetErrorOffset()));
  }
  if (!document.IsObject()) return refused("not a JSON object");
  const auto op = document.FindMember("op");
  if (op == document.MemberEnd() || !op->value.IsString())
    return refused("a message without an \"op\" string");
  const std::string_view name(op->value.GetString(), op->value.GetStringLength());
  if (name == "subscribe") return parseSubscribe(document);
  if (name == "unsubscribe") return parseUnsubscribe(document);
  if (name == "advertise" || name == "unadvertise") return refused(kNoPublishing);
  for (const char* notOffered : kNotOffered) {
    if (name == notOffered)
      return refused("operation \"" + std::string(name) + "\" is not offered by this server");
  }
  return refused("unknown operation \"" + printable(name) + "\"");
}

ViewerRequest parseBinary(std::string_view bytes) {
  if (bytes.empty()) return refused("an empty binary message");
  const auto opcode = static_cast<uint8_t>(bytes[0]);
  if (opcode == 0x01) return refused(kNoPublishing);
  if (opcode == 0x02) return refused("service calls are not offered by this server");
  std::array<char, 8> hex{};
  std::snprintf(hex.data(), hex.size(), "0x%02x", opcode);
  return refused(std::string("a binary message of unknown opcode ") + hex.data());
}

void appendRefusal(std::string& refusal, const std::string& why) {
  if (!refusal.empty()) refusal += "; ";
  refusal += why;
}

}  // namespace

ViewerRequest parseViewerMessage(ViewerMessageKind kind, std::string_view bytes) {
  return kind == ViewerMessageKind::Text ? parseText(bytes) : parseBinary(bytes);
}

ViewerSubscriptions::Result ViewerSubscriptions::apply(
    const ViewerRequest& request, const std::function<bool(uint32_t)>& channelExists) {
  Result result;
  if (request.kind == Kind::Refused) {
    result.refusal = request.refusal;
    return result;
  }
  for (const Subscription& subscription : request.subscriptions) {
    const std::string which = "subscription " + std::to_string(subscription.id) + ": ";
    const auto channelTaken = m_ByChannel.find(subscription.channelId);
    if (!channelExists(subscription.channelId)) {
      appendRefusal(result.refusal, which + "no channel " + std::to_string(subscription.channelId));
    } else if (m_BySubscription.count(subscription.id) != 0) {
      appendRefusal(result.refusal, which + "the id is in use");
    } else if (channelTaken != m_ByChannel.end()) {
      appendRefusal(result.refusal, which + "channel " + std::to_string(subscription.channelId) +
                                        " is already subscribed as " +
                                        std::to_string(channelTaken->second));
    } else {
      m_BySubscription.emplace(subscription.id, subscription.channelId);
      m_ByChannel.emplace(subscription.channelId, subscription.id);
      result.changes.push_back({subscription.channelId, subscription.id, true});
    }
  }
  for (const uint32_t id : request.subscriptionIds) {
    const auto found = m_BySubscription.find(id);
    if (found == m_BySubscription.end()) {
      appendRefusal(result.refusal, "unsubscribe: no subscription " + std::to_string(id));
      continue;
    }
    result.changes.push_back({found->second, id, false});
    m_ByChannel.erase(found->second);
    m_BySubscription.erase(found);
  }
  return result;
}

bool ViewerSubscriptions::dropChannel(uint32_t channelId) {
  const auto found = m_ByChannel.find(channelId);
  if (found == m_ByChannel.end()) return false;
  m_BySubscription.erase(found->second);
  m_ByChannel.erase(found);
  return true;
}

bool ViewerSubscriptions::subscriptionOf(uint32_t channelId, uint32_t& subscriptionId) const {
  const auto found = m_ByChannel.find(channelId);
  if (found == m_ByChannel.end()) return false;
  subscriptionId = found->second;
  return true;
}

std::string printable(std::string_view text, std::size_t limit) {
  std::string out;
  for (const char c : text.substr(0, limit)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (text.size() > limit) out += "...";
  return out;
}

}  // namespace Live
}  // namespace Vantrel
