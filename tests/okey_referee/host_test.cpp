/*
 * Tests the host that rules over a match: how it starts, which move requests it refuses and in
 * which order, what it publishes for an accepted move, what the sealed escrow contains and when a
 * silent seat is reported. A request runs through host_check_move, which returns a reject reason,
 * a lone Ack for a repeat, or one escrow message and four updates for each move applied. The table
 * tests work on copies of one host, so their rows stay independent.
 */
#include <functional>

#include "okey/privacy.hpp"
#include "referee_fixture.hpp"

namespace veltrom::okey {
namespace {

using namespace testing;

// The outputs have a fixed order: four key shares, four snapshots, then one escrow message. The
// checks below index into it directly.
TEST(HostNew, StartsTheMatchAndReturnsNineOutputs) {
  auto [host, outputs] = make_host();
  EXPECT_EQ(host.epoch, 1u);
  EXPECT_EQ(host.version, 0u);
  EXPECT_EQ(host.round.version, 0u);
  EXPECT_EQ(host.chain_head, Hash32{});
  EXPECT_EQ(host.host_seat, Seat{0});
  EXPECT_TRUE(host.is_acting_host());
  for (const auto& c : host.controls) EXPECT_EQ(c, Control::human(1));
  EXPECT_TRUE(host.match_parts.started);
  EXPECT_EQ(host.match_parts.next_starter, 1);
  // The host does not watch its own seat; the other three count as heard from at time 1000.
  EXPECT_EQ(host.presence.seats[0].state, PresenceTracker::kNotTracked);
  for (Seat s = 1; s < 4; ++s)
    EXPECT_EQ(host.presence.seats[s], (PresenceTracker::Entry{1000, 1, PresenceTracker::kFresh}));

  ASSERT_EQ(outputs.size(), 9u);
  for (Seat s = 0; s < 4; ++s) {
    const auto* share = outputs[s].get_if<HostOutput::KeyShare>();
    ASSERT_NE(share, nullptr);
    EXPECT_EQ(share->seat, s);
    // Share numbers start at 1, so seat s holds the point s + 1.
    EXPECT_EQ(share->share.x, s + 1);
    const auto* snap = outputs[4 + s].get_if<HostOutput::Snapshot>();
    ASSERT_NE(snap, nullptr);
    EXPECT_EQ(snap->seat, s);
    EXPECT_EQ(snap->epoch, 1u);
    EXPECT_EQ(snap->chainHead, std::string(64, '0'));
    EXPECT_EQ(snap->view.viewer, s);
    // Each seat's snapshot shows that seat's own hand.
    EXPECT_EQ(snap->view.ownHand, host.round.hands[s]);
  }
  const auto* escrow = outputs[8].get_if<HostOutput::Escrow>();
  ASSERT_NE(escrow, nullptr);
  EXPECT_EQ(escrow->msg.epoch, 1u);
  EXPECT_EQ(escrow->msg.version, 0u);
  const auto body = open_escrow(host, escrow->msg);
  EXPECT_TRUE(body["applied"].empty());
  // The ciphertext is hex, two digits per byte, and sealing adds a 16-byte tag. Parsing and
  // dumping may reorder the keys but does not change the length, so the parsed body can stand in
  // for the written one.
  EXPECT_EQ(escrow->msg.ct.size(), 2 * (body.dump().size() + 16));
}

TEST(HostNew, RefusesInvalidSettingsWithTheirText) {
  GameSettings hands4 = settings_with(4);
  // The error text nests the settings error with the offending value, here four hands.
  EXPECT_EQ(host_new(kMatchId, hands4, seed_of(1), seed_of(2), 0).error(), "Settings(InvalidHands(4))");
  GameSettings cascade = settings_with(3);
  cascade.pairDoublingAmount = 3;
  EXPECT_EQ(host_new(kMatchId, cascade, seed_of(1), seed_of(2), 0).error(), "Settings(InvalidCascade(3))");
}

TEST(HostNew, SharesDependOnTheHostSeedAlone) {
  const auto a = make_host(1).outputs;
  // Match id, start time and one seed differ from the fixture's. For the shares to agree, the seed
  // that feeds them must be the one make_host(1) uses, so the two have to be changed together.
  auto b = host_new("another-match", settings_with(1), seed_of(50), seed_of(101), 7).value().outputs;
  // Just the first four outputs, the key shares, are compared.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(a[i], b[i]);
  // Any three seats' shares give the escrow key; two do not.
  const auto host = make_host(1).host;
  std::vector<Share> shares;
  for (int i = 0; i < 4; ++i) shares.push_back(a[i].get_if<HostOutput::KeyShare>()->share);
  EXPECT_EQ(combine({shares[0], shares[2], shares[3]}), host.escrow_key);
  EXPECT_EQ(combine({shares[1], shares[2], shares[3]}), host.escrow_key);
  // Two shares are one short of what the quadratic needs.
  EXPECT_NE(combine({shares[0], shares[1]}), host.escrow_key);
}

// The refusal order of a move request, one failing check at a time.
TEST(HostCheckMove, RefusalTable) {
  const auto base = make_host().host;
  // A discard that seat 0 may make, so each row fails through its own change and not through the
  // move.
  const Action discard = some_discard(base, 0);

  struct Case {
    const char* name;
    // Gets the host, the request and the connection number, and may spoil any of them.
    std::function<void(HostAuthority&, MoveRequest&, std::uint32_t&)> setup;
    std::optional<RejectReason> reason;  // nothing: an Ack
  };
  const auto bad = [](const char* d) { return RejectReason::bad_request(d); };
  // Rows with two faults fix the order of the checks: the host role comes before the move id, a
  // client's timeout before the epoch, a repeated move before epoch, version and connection, and
  // the epoch before the version. Reordering the checks changes which reason a client sees.
  const std::vector<Case> cases{
      {"not the acting host", [](HostAuthority& h, MoveRequest&, std::uint32_t&) { h.own_seat = 1; },
       RejectReason::not_host()},
      {"no host seat", [](HostAuthority& h, MoveRequest&, std::uint32_t&) { h.host_seat.reset(); },
       RejectReason::not_host()},
      {"not host beats bad id",
       [](HostAuthority& h, MoveRequest& r, std::uint32_t&) {
         // Both the role and the id are wrong, and the role decides.
         h.own_seat = 2;
         r.clientMoveId = "";
       },
       RejectReason::not_host()},
      {"match id", [](HostAuthority&, MoveRequest& r, std::uint32_t&) { r.matchId += "x"; },
       bad("maç kimliği uyuşmuyor")},
      {"empty id", [](HostAuthority&, MoveRequest& r, std::uint32_t&) { r.clientMoveId = ""; },
       bad("geçersiz hamle kimliği")},
      {"65 chars", [](HostAuthority&, MoveRequest& r, std::uint32_t&) { r.clientMoveId = std::string(65, 'a'); },
       bad("geçersiz hamle kimliği")},
      {"space", [](HostAuthority&, MoveRequest& r, std::uint32_t&) { r.clientMoveId = "a b"; },
       bad("geçersiz hamle kimliği")},
      {"dot", [](HostAuthority&, MoveRequest& r, std::uint32_t&) { r.clientMoveId = "a.b"; },
       bad("geçersiz hamle kimliği")},
      {"non-ASCII letter", [](HostAuthority&, MoveRequest& r, std::uint32_t&) { r.clientMoveId = "kaş"; },
       bad("geçersiz hamle kimliği")},
      {"timeout from a client",
       [](HostAuthority&, MoveRequest& r, std::uint32_t&) { r.action = Action{Action::Timeout{45000}}; },
       bad("süre aşımı istemciden kabul edilmez")},
      {"timeout beats stale epoch",
       [](HostAuthority&, MoveRequest& r, std::uint32_t&) {
         // The epoch is wrong as well, but a timeout sent by a client is turned down first.
         r.action = Action{Action::Timeout{1}};
         r.epoch = 9;
       },
       bad("süre aşımı istemciden kabul edilmez")},
      {"repeat gets an Ack whatever its epoch, version or connection",
       [](HostAuthority& h, MoveRequest& r, std::uint32_t& conn) {
         // The move is entered as already applied at version 17. A client that missed the reply
         // can resend after a reconnect or an epoch change and still learns that version instead
         // of being refused.
         h.applied.emplace(AppliedKey{r.seat, r.clientMoveId}, AppliedMove{r.clientMoveId, r.action, 17, r.seat});
         r.epoch = 5;
         r.baseVersion = 99;
         conn = 7;
       },
       std::nullopt},
      {"reused id for another action",
       [](HostAuthority& h, MoveRequest& r, std::uint32_t&) {
         // Same seat and id but a different action: answering with an Ack would confirm a move
         // that was not the one applied.
         h.applied.emplace(AppliedKey{r.seat, r.clientMoveId},
                           AppliedMove{r.clientMoveId, Action{Action::UndoOpen{}}, 3, r.seat});
       },
       bad("hamle kimliği yeniden kullanıldı")},
      {"stale epoch", [](HostAuthority&, MoveRequest& r, std::uint32_t&) { r.epoch = 0; },
       RejectReason::stale_epoch(1)},
      {"newer epoch with wrong version too",
       [](HostAuthority&, MoveRequest& r, std::uint32_t&) {
         // A newer epoch gets the same reason as an older one, and the number in it is the host's
         // epoch, 1, not the one requested.
         r.epoch = 2;
         r.baseVersion = 5;
       },
       RejectReason::stale_epoch(1)},
      {"seat above 3", [](HostAuthority&, MoveRequest& r, std::uint32_t&) { r.seat = 4; },
       bad("koltuk bu bağlantıya ait değil")},
      {"seat played by a bot", [](HostAuthority& h, MoveRequest&, std::uint32_t&) { h.controls[0] = Control::bot(); },
       bad("koltuk bu bağlantıya ait değil")},
      {"foreign connection", [](HostAuthority&, MoveRequest&, std::uint32_t& conn) { conn = 2; },
       bad("koltuk bu bağlantıya ait değil")},
      {"version mismatch", [](HostAuthority&, MoveRequest& r, std::uint32_t&) { r.baseVersion = 7; },
       RejectReason::version_mismatch(0)},
      {"rules refuse: not the seat's turn",
       [](HostAuthority& h, MoveRequest& r, std::uint32_t&) {
         // Seat 2 is also held by connection 1 and the version is right, so the request passes the
         // earlier checks and fails in the rules.
         r.seat = 2;
         r.action = some_discard(h, 2);
       },
       RejectReason::rule_violation("NotYourTurn")},
  };
  for (const auto& c : cases) {
    // Each row gets its own copy, because setup changes the host.
    HostAuthority host = base;
    MoveRequest req = request(host, 0, "move-1", discard);
    std::uint32_t conn = 1;
    c.setup(host, req, conn);
    // Taken after setup, since some rows put an entry into applied themselves.
    const auto before_round = host.round;
    const auto before_applied = host.applied.size();
    auto result = host_check_move(host, conn, req);
    if (c.reason) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.reason) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name;
      ASSERT_EQ(result->size(), 1u) << c.name;
      // The Ack repeats the stored version 17, not the host's current version 0.
      EXPECT_EQ((*result)[0], (HostOutput{HostOutput::Ack{0, "move-1", 17}})) << c.name;
    }
    // Neither a refusal nor a repeat may move the game, the list of applied moves or the chain.
    EXPECT_EQ(host.round, before_round) << c.name;
    EXPECT_EQ(host.applied.size(), before_applied) << c.name;
    EXPECT_EQ(host.chain_head, base.chain_head) << c.name;
  }
}

TEST(HostCheckMove, AcceptedMoveIsPublishedAndARepeatIsAcked) {
  auto host = make_host().host;
  const Action discard = some_discard(host, 0);
  // 64 characters is the longest id accepted; the table above shows 65 being refused.
  const MoveRequest req = request(host, 0, std::string(64, 'Z'), discard);
  auto outputs = host_check_move(host, 1, req);
  ASSERT_TRUE(outputs);
  ASSERT_EQ(outputs->size(), 5u);
  // The escrow precedes the updates in the output order.
  ASSERT_TRUE((*outputs)[0].is<HostOutput::Escrow>());
  const auto updates = all_of<HostOutput::Update>(*outputs);
  ASSERT_EQ(updates.size(), 4u);
  for (Seat s = 0; s < 4; ++s) {
    EXPECT_EQ(updates[s]->seat, s);
    EXPECT_EQ(updates[s]->view.viewer, s);
    // All seats get the same event, and just the view differs. A different event per seat would
    // split the chain.
    EXPECT_EQ(updates[s]->event, updates[0]->event);
  }
  const AuthorityEvent& event = updates[0]->event;
  EXPECT_EQ(event.prevHash, std::string(64, '0'));
  EXPECT_EQ(event.version, 1u);
  EXPECT_EQ(host.version, 1u);
  EXPECT_EQ(hex_lower(host.chain_head), event.hash);
  // The digest is worked out again from the round after the move, so it describes the resulting
  // state and not the one before.
  EXPECT_EQ(event.stateDigest, hex_lower(public_view_digest(public_view_of_state(host.round))));
  EXPECT_TRUE(event_verify_hash(event));
  // Applied moves are keyed by seat and id together and keep the action and the version it
  // produced.
  EXPECT_EQ(host.applied.at(AppliedKey{0, req.clientMoveId}), (AppliedMove{req.clientMoveId, discard, 1, 0}));

  const auto round_after = host.round;
  // The request still carries base version 0 while the host is at 1. It is answered from the
  // applied moves, so the old version does no harm.
  auto repeat = host_check_move(host, 1, req);
  ASSERT_TRUE(repeat);
  EXPECT_EQ(*repeat, (HostOutputs{HostOutput{HostOutput::Ack{0, req.clientMoveId, 1}}}));
  EXPECT_EQ(host.round, round_after);

  // The seat reusing its id for another action is refused.
  auto reused = request(host, 0, req.clientMoveId, Action{Action::Draw{DrawSource::stock}});
  EXPECT_EQ(host_check_move(host, 1, reused).error(), RejectReason::bad_request("hamle kimliği yeniden kullanıldı"));

  // Another seat's move under the same id is its own: applied, and later acked for that seat.
  const MoveRequest other = request(host, 1, req.clientMoveId, Action{Action::Draw{DrawSource::stock}});
  // Seat 1 is next after the discard, so its draw is legal.
  auto drawn = host_check_move(host, 1, other);
  ASSERT_TRUE(drawn);
  EXPECT_EQ(all_of<HostOutput::Update>(*drawn).size(), 4u);
  EXPECT_EQ(host.version, 2u);
  EXPECT_EQ(host.applied.at(AppliedKey{1, req.clientMoveId}).version, 2u);
  EXPECT_EQ(host.applied.at(AppliedKey{0, req.clientMoveId}).version, 1u);
  EXPECT_EQ(*host_check_move(host, 1, other), (HostOutputs{HostOutput{HostOutput::Ack{1, req.clientMoveId, 2}}}));
  // The first seat's entry still answers with version 1 after the second seat used the same id.
  EXPECT_EQ(*host_check_move(host, 1, req), (HostOutputs{HostOutput{HostOutput::Ack{0, req.clientMoveId, 1}}}));
}

TEST(HostCheckMove, BotSeatsPlayOnAtOnce) {
  auto host = make_host().host;
  // With seats 1 to 3 played by bots, one request from seat 0 sets off their turns within the same
  // call.
  for (Seat s = 1; s < 4; ++s) host.controls[s] = Control::bot();
  auto outputs = host_check_move(host, 1, request(host, 0, "m1", some_discard(host, 0)));
  ASSERT_TRUE(outputs);
  // The player's move, then a draw and a discard for each bot: seven publications of five.
  EXPECT_EQ(outputs->size(), 35u);
  // The turn has gone round once and waits for seat 0 to draw.
  EXPECT_EQ(host.round.turn, 0);
  EXPECT_EQ(host.round.phase, TurnPhase::draw);
  EXPECT_EQ(host.version, 7u);
  // A bot's id is made of its seat and the version it played from. Seat 1 draws at version 1 and
  // discards at 2; the last discard, by seat 3, is made at 6 and brings the host to 7.
  EXPECT_EQ(host.applied.count(AppliedKey{1, "bot-1-1"}), 1u);
  EXPECT_EQ(host.applied.count(AppliedKey{1, "bot-1-2"}), 1u);
  EXPECT_EQ(host.applied.count(AppliedKey{3, "bot-3-6"}), 1u);
}

TEST(HostEscrow, HoldsTheLatest128AppliedMovesInOrder) {
  auto host = make_host().host;
  // Entries go in from the newest down, so insertion order cannot produce the ascending order
  // expected below.
  for (std::uint64_t v = 200; v >= 1; --v) {
    const std::string id = std::string("m").append(std::to_string(v));
    host.applied.emplace(AppliedKey{1, id},
                         AppliedMove{id, Action{Action::Discard{static_cast<TileId>(v % 100)}}, v, 1});
  }
  // Equal versions go by the id's bytes: "a" before "ab" before "b".
  host.applied.emplace(AppliedKey{2, "b"}, AppliedMove{"b", Action{Action::UndoOpen{}}, 200, 2});
  // With "b", "a" and "m200" there are four entries at version 200, enough to test how ties are
  // ordered.
  host.applied.emplace(AppliedKey{2, "ab"}, AppliedMove{"ab", Action{Action::UndoOpen{}}, 200, 2});
  host.applied.emplace(AppliedKey{2, "a"}, AppliedMove{"a", Action{Action::UndoOpen{}}, 200, 2});
  const auto msg = host_escrow_message(host).get_if<HostOutput::Escrow>()->msg;
  const auto body = open_escrow(host, msg);
  const auto& applied = body["applied"];
  ASSERT_EQ(applied.size(), 128u);
  // There are 203 entries and 128 are kept, so the oldest 75 drop out and version 76 comes first.
  EXPECT_EQ(applied[0]["version"], 76u);
  EXPECT_EQ(applied[124]["clientMoveId"], "a");
  EXPECT_EQ(applied[125]["clientMoveId"], "ab");
  EXPECT_EQ(applied[126]["clientMoveId"], "b");
  EXPECT_EQ(applied[127]["clientMoveId"], "m200");
  // Versions 76 to 199 fill places 0 to 123 without a gap; the four entries of version 200 follow.
  for (std::size_t i = 1; i < 124; ++i) EXPECT_EQ(applied[i]["version"], applied[i - 1]["version"].get<int>() + 1);
  // The parsed object prints its keys sorted, so this text pins names and values but not the order
  // in which they were written.
  EXPECT_EQ(applied[0].dump(), R"({"action":{"tile":76,"type":"discard"},"clientMoveId":"m76","seat":1,"version":76})");

  // The same moves in another map order give the same bytes.
  HostAuthority copy = host;
  // More buckets change the iteration order of the hash map. The writer has to sort, or equal
  // hosts would seal different bytes.
  copy.applied.clear();
  copy.applied.rehash(1024);
  for (auto it = host.applied.begin(); it != host.applied.end(); ++it) copy.applied.insert(*it);
  EXPECT_EQ(host_escrow_message(copy), host_escrow_message(host));
}

TEST(HostEscrow, BodyLayout) {
  auto host = make_host().host;
  // One bot with an offer and one penalized seat give the control list and the ledger something
  // other than their starting values.
  host.controls[2] = Control::bot(3, std::nullopt);
  host.leave_penalized[2] = true;
  const auto msg = host_escrow_message(host).get_if<HostOutput::Escrow>()->msg;
  std::string text = open_escrow(host, msg).dump();  // sorted keys; check the written order below
  std::vector<std::uint8_t> ct;
  for (std::size_t i = 0; i < msg.ct.size(); i += 2)
    ct.push_back(static_cast<std::uint8_t>(std::stoi(msg.ct.substr(i, 2), nullptr, 16)));
  // As large as the ciphertext, which is 16 bytes more than needed; len receives the real length
  // of the text.
  std::vector<std::uint8_t> plain(ct.size());
  unsigned long long len = 0;
  // Nonce and associated data are rebuilt from the epoch and version sent in the clear plus the
  // match id. Whoever holds the key needs nothing else to open the message.
  const auto nonce = escrow_nonce(msg.epoch, msg.version);
  const auto aad = escrow_aad(host.match_id, msg.epoch);
  // A result of 0 means that the tag matched; a wrong id, epoch or version would make it fail.
  ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &len, nullptr, ct.data(), ct.size(), aad.data(),
                                                      aad.size(), nonce.data(), host.escrow_key.data()),
            0);
  const std::string written(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(len));
  std::string round_text, parts_text;
  host.round.serialize(round_text);
  host.match_parts.serialize(parts_text);
  // Compared as raw text because the order of the keys matters here, which a parsed comparison
  // would miss.
  EXPECT_EQ(written, R"({"version":0,"chainHead":")" + std::string(64, '0') + R"(","round":)" + round_text +
                         R"(,"table":)" + parts_text +
                         R"(,"applied":[],"control":[{"kind":"human","conn":1},{"kind":"human","conn":1},)"
                         R"({"kind":"bot","offered":3,"handback":null},{"kind":"human","conn":1}],)"
                         R"("ledger":{"leavePenalized":[false,false,true,false]}})");
  EXPECT_EQ(msg.chainHead, std::string(64, '0'));
  // Sealing an unchanged host twice gives an identical message.
  EXPECT_EQ(host_escrow_message(host).get_if<HostOutput::Escrow>()->msg, msg);
}

TEST(Presence, WarnsAt6000AndLosesAt10000Once) {
  PresenceTracker t;
  t.own_seat = 0;
  for (Seat s = 1; s < 4; ++s) t.seats[s] = {1000, 1, PresenceTracker::kFresh};
  // A seat that is not tracked is not reported, however long it stays silent.
  t.seats[3].state = PresenceTracker::kNotTracked;
  using Changes = std::vector<std::pair<bool, Seat>>;
  // The entries date from 1000, so this is 5999 without a sign, just short of the warning. At 7000
  // the gap is 6000 and seats 1 and 2 are reported with false, a warning; true means loss.
  EXPECT_EQ(presence_check(t, 6999), Changes{});
  EXPECT_EQ(presence_check(t, 7000), (Changes{{false, 1}, {false, 2}}));
  // A warned seat is not warned again.
  EXPECT_EQ(presence_check(t, 7500), Changes{});
  // Seat 2 is heard from again, which resets its state and starts its time anew at 8000.
  t.seats[2] = {8000, 1, PresenceTracker::kFresh};
  // Seat 1 reaches 10000 and is lost, while seat 2 stands at 3000.
  EXPECT_EQ(presence_check(t, 11000), (Changes{{true, 1}}));
  // The loss of seat 1 is not repeated, and seat 2 is still below the warning at 4000.
  EXPECT_EQ(presence_check(t, 12000), Changes{});
  // A seat that passes the limit without having been warned reports only the loss.
  EXPECT_EQ(presence_check(t, 30000), (Changes{{true, 2}}));
  // A clock that runs backwards counts as no time at all.
  t.seats[1] = {50000, 1, PresenceTracker::kFresh};
  // The entry lies 10000 ahead of the clock. An unsigned subtraction would wrap to a huge gap and
  // report a loss, so the later entry has to be handled apart.
  EXPECT_EQ(presence_check(t, 40000), Changes{});
}

}  // namespace
}  // namespace veltrom::okey
