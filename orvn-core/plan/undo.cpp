/*
 * Compiles the reading and writing of undo records here, with the kind told by the "undo" key.
 */
#include "plan/undo.hpp"

namespace orvn::json {

Read<UndoInfo> Codec<UndoInfo>::read(const Value& v) {
  return TaggedCodec<UndoInfo, Codec<UndoInfo>>::read(v);
}

Read<UndoInfo> Codec<UndoInfo>::read(Value&& v) {
  // Without the move this would read v as const and could not take its texts.
  return TaggedCodec<UndoInfo, Codec<UndoInfo>>::read(std::move(v));
}

Read<UndoInfo> Codec<UndoInfo>::read(const Node& v) {
  return TaggedCodec<UndoInfo, Codec<UndoInfo>>::read(v);
}

Out Codec<UndoInfo>::write(const UndoInfo& u) {
  return TaggedCodec<UndoInfo, Codec<UndoInfo>>::write(u);
}

}  // namespace orvn::json
