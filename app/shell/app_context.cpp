/*
 * Fills in the fixed configuration from constants and the page policy.
 */
#include "shell/app_context.hpp"

#include "manager/build_platform.hpp"
#include "shell/page_table.hpp"

namespace orvn::shell {

AppContext build_app_context() {
  // The literal texts are held as views and outlive the thread that builds them; the policy is an
  // owned string, so it moves out with the context.
  return AppContext{
      .identifier = "com.pellwick.Orvenast",
      .product_name = "Orvenast",
      .version = kProgramVersion,
      .window =
          {
              .label = "main",
              .first_page = "index.html",
              .title = "Orvenast",
              .width = 1280,
              .height = 820,
              .min_width = 900,
              .min_height = 600,
              .background = {.red = 14, .green = 16, .blue = 18},
          },
      .policy = page_policy(),
  };
}

}  // namespace orvn::shell
