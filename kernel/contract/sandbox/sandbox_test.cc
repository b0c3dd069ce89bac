/*
 * Checks the sandbox from the inside out: the in-memory model and its iterators, then QMCache over
 * a counting fake model, then Flush, the message lists, the UTXO reader and a verification re-run.
 * QMCache borrows its readers, so the models are created before the caches that use them. Expected
 * read and write sets are compared as ordered lists, because the trees behind them are sorted by
 * the composite of bucket and key. The last test feeds the read set of one execution into the
 * reader of a second and compares the writes.
 */
#include "kernel/contract/sandbox/sandbox.h"

#include <gtest/gtest.h>

namespace qchain::contract::sandbox {
namespace {

using ledger::VersionedData;

// The default txid is not empty, so an entry built with it counts as an existing version and not
// as an absent key.
VersionedData VD(std::string b, std::string k, std::string v, std::string txid = "tx",
                 int32_t off = 0) {
  return VersionedData{std::make_shared<ledger::PureData>(
                           ledger::PureData{std::move(b), std::move(k), std::move(v)}),
                       std::move(txid), off};
}

// A model that counts its point reads and answers an empty version for absent keys.
class FakeModel : public ledger::QMReader {
 public:
  Result<VersionedData> Get(std::string_view b, std::string_view k) override {
    ++gets;
    // Checked after the count and in point reads alone; Select still delivers the key.
    if (fail_key && k == *fail_key) return Status::Error("disk broken");
    auto r = mem.Get(b, k);
    if (r.ok()) return r;
    // An empty txid with offset 0 is what QMCache::Get turns into kErrNotFound after caching it in
    // the read set.
    return VersionedData{
        std::make_shared<ledger::PureData>(ledger::PureData{std::string(b), std::string(k), ""}),
        "", 0};
  }
  Result<VersionedData> GetUncommited(std::string_view b, std::string_view k) override {
    return Get(b, k);
  }
  Result<std::unique_ptr<ledger::QMIterator>> Select(std::string_view b, std::string_view s,
                                                     std::string_view e) override {
    // QMCache::Select hands an absent end over as an empty string, which MemQModel::Select would
    // take for an empty range.
    if (e.empty()) return mem.SelectRange(b, s, std::nullopt);  // whole bucket for tests
    return mem.Select(b, s, e);
  }
  void Set(std::string b, std::string k, std::string v) {
    (void)mem.Put(b, k, VD(b, k, std::move(v)));
  }
  MemQModel mem;
  int gets = 0;
  std::optional<std::string> fail_key;
};

std::vector<std::string> Keys(ledger::QMIterator* it) {
  std::vector<std::string> out;
  while (it->Next()) out.push_back(it->Key());
  return out;
}

std::vector<std::string> ReadKeys(const RWSet& rw) {
  std::vector<std::string> out;
  for (const auto& v : rw.rset) out.push_back(v.pure_data->bucket + "/" + v.pure_data->key);
  return out;
}

std::vector<std::string> WriteEntries(const RWSet& rw) {
  std::vector<std::string> out;
  for (const auto& p : rw.wset) out.push_back(p.bucket + "/" + p.key + "=" + p.value);
  return out;
}

TEST(MemQModelTest, SelectRanges) {
  MemQModel m;
  // The neighbours b- and b0 test the bucket bounds: '-' sorts before '/' and '0' after it, so
  // b-/y and b0/z lie on either side of the b/ keys.
  for (auto [b, k] : std::vector<std::pair<std::string, std::string>>{
           {"b", "x"}, {"b-", "y"}, {"b0", "z"}, {"c", "w"}, {"b", "k1"}, {"b", "k2"}}) {
    (void)m.Put(b, k, VD(b, k, "v"));
  }
  // An absent end runs to the end of the bucket, while a present but empty end gives nothing. The
  // end key itself is excluded, so k1 to k2 yields k1.
  struct Case {
    std::string bucket;
    std::optional<std::string> start, end;
    std::vector<std::string> want;
    const char* err;
  } cases[] = {
      {"b", std::nullopt, std::nullopt, {"k1", "k2", "x"}, nullptr},
      {"b", std::string("k2"), std::nullopt, {"k2", "x"}, nullptr},
      {"b", std::string("k1"), std::string("k2"), {"k1"}, nullptr},
      {"b", std::string("k1"), std::string("k1"), {}, nullptr},
      {"b", std::nullopt, std::string(""), {}, nullptr},
      {"b",
       std::string("k2"),
       std::string("k1"),
       {},
       "bad select range, start key can't bigger than end key"},
      {"", std::string("a"), std::string("b"), {}, "empty bucket name"},
  };
  for (const auto& c : cases) {
    auto opt = [](const std::optional<std::string>& s) {
      return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    auto it = m.SelectRange(c.bucket, opt(c.start), opt(c.end));
    if (c.err) {
      EXPECT_EQ(it.status().message(), c.err);
      continue;
    }
    ASSERT_TRUE(it.ok());
    EXPECT_EQ(Keys(it->get()), c.want);
    EXPECT_FALSE((*it)->Next());  // stays finished
  }
}

// Range reads in QMCache depend on this: RsetIterator adds keys to inputs_cache_ while an iterator
// over that same tree is in use.
TEST(MemQModelTest, IteratorSeesInsertionsAhead) {
  MemQModel m;
  (void)m.Put("b", "a", VD("b", "a", "1"));
  (void)m.Put("b", "c", VD("b", "c", "1"));
  auto it = *m.SelectRange("b", std::nullopt, std::nullopt);
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Key(), "a");
  (void)m.Put("b", "b", VD("b", "b", "2"));    // ahead: delivered
  (void)m.Put("b", "0", VD("b", "0", "2"));    // behind: not delivered
  (void)m.Put("b", "c", VD("b", "c", "new"));  // replaced: new value
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Key(), "b");
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Value().pure_data->value, "new");
  EXPECT_FALSE(it->Next());
}

TEST(IteratorTest, MergeStripAndContract) {
  // Both sources hold c; the front's value fc is delivered and the back's bc is dropped.
  MemQModel f, b;
  for (auto k : {"a", "c"}) (void)f.Put("x", k, VD("x", k, std::string("f") + k));
  for (auto k : {"b", "c", "d"}) (void)b.Put("x", k, VD("x", k, std::string("b") + k));
  auto m = NewMultiIterator(*f.SelectRange("x", std::nullopt, std::nullopt),
                            *b.SelectRange("x", std::nullopt, std::nullopt));
  std::vector<std::string> got;
  while (m->Next()) got.push_back(m->Key() + "=" + m->Value().pure_data->value);
  EXPECT_EQ(got, (std::vector<std::string>{"a=fa", "b=bb", "c=fc", "d=bd"}));

  // The marker is exactly one zero byte, so two zero bytes and an empty value both survive the
  // filter.
  MemQModel s;
  (void)s.Put("x", "1", VD("x", "1", std::string("\0", 1)));
  (void)s.Put("x", "2", VD("x", "2", std::string("\0\0", 2)));
  (void)s.Put("x", "3", VD("x", "3", ""));
  auto c =
      NewContractIterator(NewStripDelIterator(*s.SelectRange("x", std::nullopt, std::nullopt)));
  std::vector<std::string> keys;
  while (c->Next()) keys.push_back(c->Key());
  EXPECT_EQ(keys, (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(c->Value(), "");
}

// model_ is declared before cache_ so that it is built first and destroyed last, as the cache
// keeps a pointer to it. Without a UTXO reader, a positive transfer would be refused.
class QMCacheTest : public ::testing::Test {
 protected:
  QMCacheTest() : cache_(SandboxConfig{&model_, nullptr}) {}
  FakeModel model_;
  QMCache cache_;
};

TEST_F(QMCacheTest, PointReadsAndWrites) {
  model_.Set("b", "live", "v0");
  model_.Set("b", "dead", std::string("\0", 1));
  auto g = cache_.Get("b", "none");
  EXPECT_TRUE(g.status().Is(kErrNotFound));
  (void)cache_.Get("b", "none");
  EXPECT_EQ(model_.gets, 1);  // the model is asked once per key
  EXPECT_EQ(*cache_.Get("b", "live"), "v0");
  EXPECT_TRUE(cache_.Get("b", "dead").status().Is(kErrHasDel));

  ASSERT_TRUE(cache_.Put("b", "live", "v1").ok());
  EXPECT_EQ(*cache_.Get("b", "live"), "v1");
  ASSERT_TRUE(cache_.Del("b", "live").ok());
  EXPECT_TRUE(cache_.Get("b", "live").status().Is(kErrHasDel));
  ASSERT_TRUE(cache_.Put("b", "live", "v2").ok());
  EXPECT_EQ(*cache_.Get("b", "live"), "v2");
  // Writing a single zero byte by hand is the same as Del.
  ASSERT_TRUE(cache_.Put("b", "zz", std::string("\0", 1)).ok());
  EXPECT_TRUE(cache_.Get("b", "zz").status().Is(kErrHasDel));
  ASSERT_TRUE(cache_.Put("b", "z2", std::string("\0\0", 2)).ok());
  EXPECT_EQ(*cache_.Get("b", "z2"), std::string("\0\0", 2));
  ASSERT_TRUE(cache_.Put("$transient", "t", "x").ok());

  RWSet rw = cache_.GetRWSet();
  // z2 and zz got here through the read that Put makes before it writes. The transient entry is
  // absent because Put skips that read for its bucket.
  EXPECT_EQ(ReadKeys(rw), (std::vector<std::string>{"b/dead", "b/live", "b/none", "b/z2", "b/zz"}));
  EXPECT_EQ(WriteEntries(rw),
            (std::vector<std::string>{"$transient/t=x", "b/live=v2", std::string("b/z2=\0\0", 7),
                                      std::string("b/zz=\0", 6)}));
  // The read set holds the model's answer: an empty version for a key never written.
  EXPECT_TRUE(IsEmptyVersionedData(rw.rset[2]));
  // Entry 1 is b/live, which keeps the version first read from the model in spite of the later
  // writes and the deletion.
  EXPECT_EQ(rw.rset[1].ref_txid, "tx");
}

TEST_F(QMCacheTest, WriteSetOrderIsComposite) {
  ASSERT_TRUE(cache_.Put("b", "k", "1").ok());
  ASSERT_TRUE(cache_.Put("a", "z", "2").ok());
  ASSERT_TRUE(cache_.Put("a", "b", "3").ok());
  ASSERT_TRUE(cache_.Put("a", "b", "4").ok());
  // "a/" < "a0" in composite order: bucket "a0" sorts after "a"'s keys but bucket "a-" before.
  ASSERT_TRUE(cache_.Put("a-", "q", "5").ok());
  EXPECT_EQ(WriteEntries(cache_.GetRWSet()),
            (std::vector<std::string>{"a-/q=5", "a/b=4", "a/z=2", "b/k=1"}));
}

TEST_F(QMCacheTest, ModelErrorIsNotRecorded) {
  model_.fail_key = "bad";
  EXPECT_EQ(cache_.Get("b", "bad").status().message(), "disk broken");
  EXPECT_TRUE(cache_.GetRWSet().rset.empty());
  ASSERT_TRUE(cache_.Put("b", "bad", "v").ok());  // the failed read is ignored by Put
  EXPECT_TRUE(cache_.GetRWSet().rset.empty());
  EXPECT_EQ(cache_.GetRWSet().wset.size(), 1u);
}

TEST_F(QMCacheTest, RangeReadRecordsModelKeysAheadOfDelivery) {
  for (auto k : {"k1", "k2", "k3"}) model_.Set("b", k, std::string("m") + k);
  auto it = *cache_.Select("b", std::nullopt, std::nullopt);
  // Building the merged iterators already pulls k1 and k2 through RsetIterator, before the
  // caller's first Next. A caller that stops early thus has keys in its read set that it never
  // saw.
  EXPECT_EQ(ReadKeys(cache_.GetRWSet()), (std::vector<std::string>{"b/k1", "b/k2"}));
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Key(), "k1");
  EXPECT_EQ(ReadKeys(cache_.GetRWSet()), (std::vector<std::string>{"b/k1", "b/k2", "b/k3"}));
  std::vector<std::string> rest;
  while (it->Next()) rest.push_back(it->Key() + "=" + it->Value());
  EXPECT_EQ(rest, (std::vector<std::string>{"k2=mk2", "k3=mk3"}));
}

TEST_F(QMCacheTest, RangeReadShadowsAndDeletes) {
  model_.Set("b", "a", "ma");
  model_.Set("b", "b", "mb");
  model_.Set("b", "c", std::string("\0", 1));  // deleted in the model: never delivered
  model_.Set("b", "d", "md");
  ASSERT_TRUE(cache_.Put("b", "b", "wb").ok());
  ASSERT_TRUE(cache_.Del("b", "d").ok());
  ASSERT_TRUE(cache_.Put("b", "e", "we").ok());
  auto it = *cache_.Select("b", std::nullopt, std::nullopt);
  std::vector<std::string> got;
  while (it->Next()) got.push_back(it->Key() + "=" + it->Value());
  // b comes from the write, not the model; d was deleted here, and since writes are not stripped
  // it arrives with the marker as its value.
  EXPECT_EQ(got, (std::vector<std::string>{"a=ma", "b=wb", std::string("d=\0", 3), "e=we"}));
  EXPECT_TRUE(it->Error().ok());
  EXPECT_EQ(cache_.Select("", std::string_view("a"), std::string_view("b")).status().message(),
            "empty bucket name");
}

// Pays from two declared inputs of 5 and 7.
class FixedUtxo : public UtxoReader {
 public:
  // One input of 100, owned by whatever address asks, covers amounts up to 100; larger ones fail.
  Result<state::Selection> SelectUtxo(const std::string& from, const bigint::BigInt& amount, bool,
                                      bool) override {
    if (amount > bigint::BigInt(100)) return Status::Error("insufficient");
    state::Selection s;
    protos::TxInput in;
    in.set_from_addr(std::string(from));
    in.set_amount(bigint::BigInt(100).ToBytes());
    in.set_ref_txid("t1");
    s.inputs.push_back(in);
    s.total = 100;
    return s;
  }
};

TEST(QMCacheFlushTest, TransientEntries) {
  FakeModel model;
  FixedUtxo utxo;
  QMCache c(SandboxConfig{&model, &utxo});
  ASSERT_TRUE(c.Flush().ok());
  EXPECT_TRUE(c.GetRWSet().wset.empty());

  // Zero passes the null-reader check in QMCache::Transfer and is refused by the UTXO sandbox.
  EXPECT_EQ(c.Transfer("alice", "bob", 0).message(), "should  be large than zero");
  EXPECT_EQ(c.Transfer("alice", "bob", 1000).message(), "insufficient");
  EXPECT_TRUE(c.GetUTXORWSet().rset.empty());
  ASSERT_TRUE(c.Transfer("alice", "bob", 30).ok());
  auto u = c.GetUTXORWSet();
  ASSERT_EQ(u.rset.size(), 1u);
  ASSERT_EQ(u.wset.size(), 2u);
  // The input of 100 splits into 30 (0x1e) for bob and 70 (0x46) back to alice as change.
  EXPECT_EQ(u.wset[0].amount(), std::string("\x1e", 1));
  EXPECT_EQ(u.wset[1].to_addr(), "alice");
  EXPECT_EQ(u.wset[1].amount(), std::string("\x46", 1));

  protos::ContractEvent e;
  e.set_contract("c1");
  e.set_name("ev");
  e.set_body("body");
  c.AddEvent({e, e});
  ASSERT_TRUE(c.Flush().ok());
  RWSet rw = c.GetRWSet();
  // Sorted bytewise, so the keys with a capital C come before contractEvent.
  ASSERT_EQ(rw.wset.size(), 3u);
  EXPECT_EQ(rw.wset[0].key, "ContractUtxo.Inputs");
  EXPECT_EQ(rw.wset[1].key, "ContractUtxo.Outputs");
  EXPECT_EQ(rw.wset[2].key, "contractEvent");
  EXPECT_TRUE(rw.rset.empty());  // "$transient" records no read

  qldgpb::Transaction tx;
  for (const auto& p : rw.wset) {
    auto* o = tx.add_tx_outputs_ext();
    o->set_bucket(p.bucket);
    o->set_key(p.key);
    o->set_value(p.value);
  }
  // ParseContractEvents stops at the first match. Decoding this value would fail: 'g' reads as a
  // count of 103 and 'a' as a length of 97, with 5 bytes left.
  auto* dup = tx.add_tx_outputs_ext();  // a second entry is not looked at
  dup->set_bucket("$transient");
  dup->set_key("contractEvent");
  dup->set_value("garbage");
  auto events = ParseContractEvents(&tx);
  ASSERT_TRUE(events.ok()) << events.status().message();
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[1].body(), "body");
  EXPECT_TRUE(ParseContractEvents(nullptr)->empty());

  std::vector<protos::TxInput> ins;
  EXPECT_TRUE(UnmarshalMessages(rw.wset[0].value, &ins).ok());
  ASSERT_EQ(ins.size(), 1u);
  EXPECT_EQ(ins[0].ref_txid(), "t1");
}

TEST(MessageListTest, Malformed) {
  // A lone 0x80 promises a byte that never comes. 02 00 05 holds one empty message and then a
  // length of 5 with no bytes left, so it fails as a message, not as a length. The nine-byte case
  // is a valid count of 2^63 - 1 that fails at the first length. Trailing bytes after the last
  // message are accepted.
  struct Case {
    std::string data;
    const char* prefix;  // nullptr: decodes
    size_t n;
  } cases[] = {
      {"", nullptr, 0},
      {std::string("\x80", 1), "error while read message length:", 0},
      {std::string("\x02\x00\x05", 3), "error while unmsarshal message:", 0},
      {std::string("\x05\x00", 2), "error while read message length:", 0},  // huge count, short
      {std::string("\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 9),
       "error while read message length:", 0},
      {std::string("\x01\x00trailing", 10), nullptr, 1},
  };
  for (const auto& c : cases) {
    std::vector<protos::ContractEvent> out;
    Status st = UnmarshalMessages(c.data, &out);
    if (c.prefix == nullptr) {
      EXPECT_TRUE(st.ok()) << st.message();
      EXPECT_EQ(out.size(), c.n);
    } else {
      // rfind from position 0 matches a prefix only, leaving the detail after the colon free.
      EXPECT_EQ(st.message().rfind(c.prefix, 0), 0u) << st.message();
    }
  }
}

TEST(UTXOReaderTest, HandsOutDeclaredInputsInOrder) {
  auto in = [](std::string from, int64_t amount) {
    protos::TxInput i;
    i.set_from_addr(from);
    i.set_amount(bigint::BigInt(amount).ToBytes());
    return i;
  };
  UTXOReader fresh({in("a", 5), in("a", 7)});
  // The amount is compared after an input is added, so zero still takes the first one.
  auto z = fresh.SelectUtxo("a", 0, true, false);
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(z->inputs.size(), 1u);

  UTXOReader r({in("a", 5), in("a", 7)});
  // 5 does not cover 6, so 7 is added, for a total of 12. Nothing is left for the next request,
  // even of 1.
  auto s = r.SelectUtxo("a", 6, true, false);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->inputs.size(), 2u);
  EXPECT_EQ(s->total, bigint::BigInt(12));
  EXPECT_EQ(r.SelectUtxo("a", 1, true, false).status().message(), "utxo not enough in utxo cache");

  UTXOReader m({in("a", 5), in("b", 7)});
  EXPECT_EQ(m.SelectUtxo("a", 6, true, false).status().message(),
            "from address mismatch in utxo cache");
  EXPECT_TRUE(m.SelectUtxo("a", 5, true, false).ok());  // failure moved nothing
}

// Verification re-runs an execution over the declared read set only.
TEST(VerifyTest, ReadOutsideDeclaredReadSetInvalidatesExecution) {
  FakeModel model;
  model.Set("acct", "alice", "100");
  // Reads two keys and writes both. It goes on after a failed Get, taking the balance as 0, so an
  // undeclared read surfaces at Flush.
  auto run = [](StateSandbox& sb) -> Status {
    auto bal = sb.Get("acct", "alice");
    auto prev = sb.Get("acct", "bob");  // absent in the state
    std::string v = bal.ok() ? *bal : "0";
    QC_RETURN_IF_ERROR(sb.Put("acct", "alice", v + "-paid"));
    if (!prev.ok()) QC_RETURN_IF_ERROR(sb.Put("acct", "bob", "new"));
    return sb.Flush();
  };
  QMCache pre(SandboxConfig{&model, nullptr});
  ASSERT_TRUE(run(pre).ok());
  RWSet declared = pre.GetRWSet();
  // alice is recorded with her version and bob with an empty one, so his absence is declared as
  // well.
  ASSERT_EQ(declared.rset.size(), 2u);

  auto honest_reader = QMReaderFromRWSet(declared);
  QMCache honest(SandboxConfig{honest_reader.get(), nullptr});
  ASSERT_TRUE(run(honest).ok());
  EXPECT_EQ(WriteEntries(honest.GetRWSet()), WriteEntries(declared));

  // Dropping "alice" from the read set must not make her balance look absent.
  RWSet cut = declared;
  // The read set is sorted, so the first entry is acct/alice.
  cut.rset.erase(cut.rset.begin());
  auto cut_reader = QMReaderFromRWSet(cut);
  QMCache tampered(SandboxConfig{cut_reader.get(), nullptr});
  EXPECT_TRUE(tampered.Get("acct", "alice").status().Is(kErrNotInReadSet));
  EXPECT_TRUE(tampered.Get("acct", "bob").status().Is(kErrNotFound));  // declared absent: fine
  // Put also drops the failed read, and the run ends with the error that Flush returns from
  // invalid_.
  Status st = run(tampered);
  EXPECT_TRUE(st.Is(kErrNotInReadSet)) << st.message();
  EXPECT_TRUE(tampered.Validity().Is(kErrNotInReadSet));
}

}  // namespace
}  // namespace qchain::contract::sandbox
