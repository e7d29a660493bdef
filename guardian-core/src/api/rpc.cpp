#include "guardian_core/api/rpc.hpp"

#include <fmt/format.h>

#include "guardian_core/util/json_strict.hpp"

namespace guardian_core {

namespace {

using json = nlohmann::json;

// Text members must be JSON strings; nothing is converted.
std::string read_text(const StrictJson& doc, const json& value, std::string_view pointer) {
  if (!value.is_string()) {
    throw JsonParseError(
        fmt::format("invalid type: {}, expected a string{}", describe_json_value(value), doc.where(pointer)));
  }
  return value.get<std::string>();
}

std::optional<json> read_id(const json& value) {
  if (value.is_null()) return std::nullopt;
  return value;
}

RpcRequest from_object(const StrictJson& doc) {
  const json& object = doc.value;
  // Both missing: the version is named, as it is the first member of a request.
  for (const char* name : {"jsonrpc", "method"}) {
    if (!object.contains(name)) throw JsonParseError(fmt::format("missing field `{}`{}", name, doc.where("")));
  }
  RpcRequest request;
  request.jsonrpc = read_text(doc, object.at("jsonrpc"), "/jsonrpc");
  request.method = read_text(doc, object.at("method"), "/method");
  if (auto it = object.find("id"); it != object.end()) request.id = read_id(*it);
  if (auto it = object.find("params"); it != object.end()) request.params = *it;
  return request;
}

RpcRequest from_array(const StrictJson& doc) {
  const json& array = doc.value;
  if (array.size() < 3 || array.size() > 4) {
    throw JsonParseError(
        fmt::format("invalid length {}, expected struct RpcRequest with 4 elements{}", array.size(), doc.where("")));
  }
  RpcRequest request;
  request.jsonrpc = read_text(doc, array[0], "/0");
  request.id = read_id(array[1]);
  request.method = read_text(doc, array[2], "/2");
  if (array.size() == 4) request.params = array[3];
  return request;
}

}  // namespace

RpcRequest RpcRequest::parse(std::string_view text) {
  // The request's own members only: `params` goes to the method as it was read.
  StrictJson doc = parse_json_strict(text, [](std::string_view pointer) { return pointer.empty(); });
  if (doc.value.is_object()) return from_object(doc);
  if (doc.value.is_array()) return from_array(doc);
  throw JsonParseError(fmt::format("invalid type: {}, expected struct RpcRequest{}", describe_json_value(doc.value),
                                   doc.where("")));
}

RpcResponse RpcResponse::success(std::optional<nlohmann::json> id, nlohmann::json value) {
  RpcResponse response;
  response.id = std::move(id);
  response.result = std::move(value);
  return response;
}

RpcResponse RpcResponse::failure(std::optional<nlohmann::json> id, std::int32_t code, std::string message) {
  RpcResponse response;
  response.id = std::move(id);
  response.error = RpcError{code, std::move(message), std::nullopt};
  return response;
}

std::string serialize_response(const RpcResponse& response) {
  // The envelope is written member by member in its own order; values inside it (id, result, data) keep the
  // sorted member order they were built with. Written straight from them: converting a result to an
  // order-keeping document first would copy all of it.
  auto append = [](std::string& out, std::string_view name, const json& value) {
    out += '"';
    out += name;
    out += "\":";
    out += value.dump(-1, ' ', false, json::error_handler_t::replace);
  };
  std::string out = "{";
  append(out, "jsonrpc", json(response.jsonrpc));
  if (response.id) {
    out += ',';
    append(out, "id", *response.id);
  }
  if (response.result) {
    out += ',';
    append(out, "result", *response.result);
  }
  if (response.error) {
    out += ",\"error\":{";
    append(out, "code", json(response.error->code));
    out += ',';
    append(out, "message", json(response.error->message));
    if (response.error->data) {
      out += ',';
      append(out, "data", *response.error->data);
    }
    out += '}';
  }
  out += '}';
  return out;
}

}  // namespace guardian_core
