/*
 * Names a step's kind and holds the one place where reading and writing all fourteen kinds is
 * compiled.
 */
#include "plan/step.hpp"

namespace orvn {

std::string_view step_op(const Step& s) {
  // Only the alternative's type is used, so a Download gives "download" whatever its fields hold.
  return std::visit(
      [](const auto& kind) { return json::Codec<std::remove_cvref_t<decltype(kind)>>::tag; }, s);
}

}  // namespace orvn

namespace orvn::json {

Read<Step> Codec<Step>::read(const Value& v) { return TaggedCodec<Step, Codec<Step>>::read(v); }

Read<Step> Codec<Step>::read(Value&& v) {
  // A named v is an lvalue; without the move the const overload would be picked.
  return TaggedCodec<Step, Codec<Step>>::read(std::move(v));
}

Read<Step> Codec<Step>::read(const Node& v) {
  return TaggedCodec<Step, Codec<Step>>::read(v);
}

Out Codec<Step>::write(const Step& s) { return TaggedCodec<Step, Codec<Step>>::write(s); }

}  // namespace orvn::json
