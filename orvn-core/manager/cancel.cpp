/*
 * Hands every caller the same function-local static, so a flag set through one reference is seen
 * through all.
 */
#include "manager/cancel.hpp"

namespace orvn {

CancelFlag& process_cancel_flag() {
  static CancelFlag flag;
  return flag;
}

}  // namespace orvn
