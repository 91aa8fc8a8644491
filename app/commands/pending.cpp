// The commands whose work this build does not carry yet. Each reads its
// arguments as the finished command will, so a call that the pages get
// wrong is refused the same way now and later, and then answers that it is
// not available. Building a command replaces its body here with the work.
#include "args.hpp"
#include "commands/commands.hpp"

namespace orvn::app::commands {

namespace {

template <class... P>
void refuse_or_answer_not_available(Request& r, const P&... params) {
  if (read_args(r, params...)) r.answer(not_available_error(r.command()));
}

}  // namespace

void apply_plan(Request& r, const CommandEnv&) {
  refuse_or_answer_not_available(r, required<std::string>("planId"), required<bool>("dryRun"));
}
void cancel_apply(Request& r, const CommandEnv&) { refuse_or_answer_not_available(r); }
void list_journals(Request& r, const CommandEnv&) {
  refuse_or_answer_not_available(r, required<std::string>("installId"));
}
void undo_journal(Request& r, const CommandEnv&) {
  refuse_or_answer_not_available(r, required<std::string>("installId"),
                                 required<std::string>("journalId"));
}
void list_backups(Request& r, const CommandEnv&) {
  refuse_or_answer_not_available(r, required<std::string>("installId"));
}
void create_backup(Request& r, const CommandEnv&) {
  refuse_or_answer_not_available(r, required<std::string>("installId"));
}
void restore_backup(Request& r, const CommandEnv&) {
  refuse_or_answer_not_available(r, required<std::string>("installId"),
                                 required<std::string>("backupId"),
                                 optional<bool>("trustUnverified"));
}
void delete_backup(Request& r, const CommandEnv&) {
  refuse_or_answer_not_available(r, required<std::string>("installId"),
                                 required<std::string>("backupId"));
}

}  // namespace orvn::app::commands
