/*
 * Writes a statistics snapshot as one JSON object and describes the shape of that object as a JSON
 * Schema. The two functions spell out their key names separately, so a key added, renamed or
 * removed in one must be changed in the other as well. The schema lists its properties as
 * required, so StatsJson writes its keys even when a list is empty or a count is zero.
 */
#include "host/view/stats_json.h"

namespace zemra::view {
namespace {

Json Object(Json properties) {
  // The names are collected before properties is moved into the result; after the move there would
  // be nothing left to read.
  Json required = Json::array();
  for (const auto& [name, value] : properties.items()) required.push_back(name);
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", required}};
}

// Integers({"oid"}) gives {"oid":{"type":"integer"}}. The result is a bare property map, so a
// caller can still add keys of other types before Object() wraps it.
Json Integers(std::initializer_list<const char*> names) {
  Json properties = Json::object();
  for (const char* name : names) properties[name] = {{"type", "integer"}};
  return properties;
}

}  // namespace

Json StatsSchema() {
  Json connection =
      Integers({"subjectSelector", "observerSelector", "notifies", "readies", "regions", "bytes",
                "dropped", "latencySamples", "p50Ns", "p99Ns", "maxNs", "longestNotReadyNs"});
  // Added before Object(connection) runs below, so that the two names are listed as required too.
  connection["subject"] = {{"type", "string"}};
  connection["observer"] = {{"type", "string"}};
  Json object = Integers({"oid", "messagesIn", "directIn", "messagesOut", "handlerNs"});
  object["name"] = {{"type", "string"}};
  Json schema = Object({{"timeNs", {{"type", "integer"}}},
                        {"connections", {{"type", "array"}, {"items", Object(connection)}}},
                        {"objects", {{"type", "array"}, {"items", Object(object)}}},
                        {"checks", Object(Integers({"unjoined", "stalled", "dropping"}))},
                        {"warnings", {{"type", "array"}, {"items", {{"type", "string"}}}}}});
  // Set on the finished schema, so it stands beside "type" and does not become a property.
  schema["title"] = "zemra.Statistics";
  return schema;
}

Json StatsJson(const stats::StatsSnapshot& s, const std::deque<std::string>& warnings) {
  // Starts as an array so that a snapshot without connections gives [] where a default Json would
  // give null.
  Json connections = Json::array();
  for (const stats::ConnectionStats& c : s.connections) {
    // Flattens the nested key and readyToNotify structs: the sample count becomes latencySamples,
    // and the percentiles and maximum stand directly in the connection's object.
    connections.push_back({{"subject", SafeText(c.subjectName)},
                           {"observer", SafeText(c.observerName)},
                           {"subjectSelector", c.key.subjectSelector},
                           {"observerSelector", c.key.observerSelector},
                           {"notifies", c.notifies},
                           {"readies", c.readies},
                           {"regions", c.regions},
                           {"bytes", c.bytes},
                           {"dropped", c.dropped},
                           {"latencySamples", c.readyToNotify.samples},
                           {"p50Ns", c.readyToNotify.p50Ns},
                           {"p99Ns", c.readyToNotify.p99Ns},
                           {"maxNs", c.readyToNotify.maxNs},
                           {"longestNotReadyNs", c.longestNotReadyNs}});
  }
  Json objects = Json::array();
  for (const stats::ObjectStats& o : s.objects) {
    objects.push_back({{"name", SafeText(o.name)},
                       {"oid", o.oid},
                       {"messagesIn", o.messagesIn},
                       {"directIn", o.directIn},
                       {"messagesOut", o.messagesOut},
                       {"handlerNs", o.handlerNs}});
  }
  Json lines = Json::array();
  for (const std::string& line : warnings) lines.push_back(SafeText(line));
  return {{"timeNs", s.timeNs},
          {"connections", connections},
          {"objects", objects},
          {"checks",
           {{"unjoined", s.checks.unjoined},
            {"stalled", s.checks.stalled},
            {"dropping", s.checks.dropping}}},
          {"warnings", lines}};
}

}  // namespace zemra::view
