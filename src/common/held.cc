/*
 * Puts frames of unidentified senders into an agent's spool and later lists, releases or discards
 * them. Both hold_frame_from_closed_peer overloads split the raw frame with parse_reply_to and end
 * in report_held, which turns the outcome into a console message and a Status; hold_frame returns
 * the spool's outcome without printing. Listing, releasing and discarding all go through spool_of,
 * so a bad id comes back to them as an error, while a perch that fails its ownership check throws.
 * The count and byte bound is applied by the spool and only reported here.
 */
#include "common/held.h"

#include <fmt/format.h>

#include "base/text.h"
#include "common/console.h"
#include "common/perch.h"
#include "common/protocol.h"

namespace mav {
namespace {

// The spool of a valid id, whose perch, when it is there, must be this
// user's alone (a fatal stop otherwise).
Result<Spool> spool_of(std::string_view id, const std::filesystem::path& yalorium) {
  // Checked before perch_or_stop, which would throw a FatalError for the same bad id; this way the
  // caller gets an ordinary error it can return.
  if (auto valid = validate_agent_id(id); !valid) return valid.error();
  return Spool(perch_or_stop(yalorium, id));
}

// Says on standard error what became of a frame offered to the held frames.
Status report_held(std::string_view id, const IncomingMessage& incoming, const Result<HoldOutcome>& outcome) {
  // There are two ways not to be kept: an error here means the attempt itself failed, while a
  // result with held false below means it worked but the bound was reached.
  if (!outcome) {
    print_warning(fmt::format("Failed to hold a frame whose sender closed before its user could be found: {}",
                              outcome.error().message));
    return outcome.error();
  }
  // The refusal is a successful result as far as the spool is concerned, so it has to be turned
  // into an Error here; a caller that sees only the Status would otherwise take the frame as kept.
  if (!outcome->held) {
    print_warning(fmt::format("REFUSED:{} a frame whose sender closed before its user could be found: {} frames "
                              "({} bytes) are held already, at most {} frames or {} bytes",
                              id, outcome->frames, outcome->bytes, kMaxHeldFrames, kMaxHeldBytes));
    return Error{"Failed to hold the frame: the held frames are at their bound"};
  }
  // The sender id inside the frame is whatever its writer put there: anyone
  // on the machine may have written it, so it is shown as a claim.
  const auto claimed = incoming.reply_to.empty() ? std::string("no sender")
                                                 : "sender \"" + escape_controls(incoming.reply_to) + "\"";
  // The id is printed twice on purpose, once as the label and once inside the command the user can
  // type to see the frames.
  print_status(kCheckMark, fmt::format("HELD:{} a frame of an unverified sender (it closed before its user could be "
                                       "found; the frame claims {}) ({} held; 'yalo held {}' lists them)",
                                       id, claimed, outcome->frames, id));
  return Status::Ok();
}

}  // namespace

Result<HoldOutcome> hold_frame(std::string_view id, std::string_view from_id, std::string_view body,
                               const std::filesystem::path& yalorium) {
  // perch_at checks the id and builds the paths, so a refusal here is a returned error and not the
  // fatal stop that spool_of can end in.
  auto perch = perch_at(yalorium, id);
  if (!perch) return perch.error();
  return Spool(std::move(*perch)).hold_frame(from_id, body);
}

Status hold_frame_from_closed_peer(std::string_view id, const std::string& frame,
                                   const std::filesystem::path& yalorium) {
  auto perch = perch_at(yalorium, id);
  // With a bad id there is no spool to try, but the failure still goes through report_held so that
  // it is printed like any other. The parsed frame only fills the parameter, as the error branch
  // does not read it.
  if (!perch) return report_held(id, parse_reply_to(frame), perch.error());
  Spool spool(std::move(*perch));
  return hold_frame_from_closed_peer(spool, frame);
}

Status hold_frame_from_closed_peer(Spool& spool, const std::string& frame) {
  auto incoming = parse_reply_to(frame);
  // The id for the messages comes from the spool's own perch, so this overload needs none from its
  // caller.
  return report_held(spool.perch().id, incoming, spool.hold_frame(incoming.reply_to, incoming.body));
}

Result<std::vector<HeldFrame>> list_held(std::string_view id, const std::filesystem::path& yalorium) {
  // The Spool is a local of this call and ends with it; nothing is kept open between two commands.
  auto spool = spool_of(id, yalorium);
  if (!spool) return spool.error();
  return spool->list_held();
}

Result<std::vector<HeldFrame>> release_held(std::string_view id, const std::filesystem::path& yalorium,
                                            std::optional<std::size_t> index) {
  auto spool = spool_of(id, yalorium);
  if (!spool) return spool.error();
  // The index is handed on unchecked, so what zero or a number past the last frame selects is
  // decided by the spool.
  return spool->release_held(index);
}

Result<std::vector<HeldFrame>> discard_held(std::string_view id, const std::filesystem::path& yalorium,
                                            std::optional<std::size_t> index) {
  auto spool = spool_of(id, yalorium);
  if (!spool) return spool.error();
  return spool->discard_held(index);
}

}  // namespace mav
