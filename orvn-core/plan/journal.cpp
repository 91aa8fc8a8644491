/*
 * Turns a journal into file text and back, both through the Codec<Journal> field list.
 */
#include "plan/journal.hpp"

namespace orvn {

std::string journal_text(const Journal& journal) { return json::to_pretty(journal); }

json::Read<Journal> read_journal(std::string_view text) { return json::from_text<Journal>(text); }

}  // namespace orvn
