"""An independent model of the "QToken" contract's token and proposal operations.

Written from the contract's rules (records, keys, checks in their order, fees), not from the
C++ code. The state is a dict from key to value of the bucket "QToken"; a call sees its own
writes first and keeps them only when it succeeds. Addresses are the accounts the trace names.
"""

import json
import re


class Fail(Exception):
    """A failed call, with the error text the contract gives."""


HTML = {"<": "\\u003c", ">": "\\u003e", "&": "\\u0026"}


def jstr(s):
    out = json.dumps(s, ensure_ascii=False)
    return "".join(HTML.get(c, c) for c in out)


def jnum(v):
    return "null" if v is None else str(v)


def jmap(d, enc, empty_as_null=True):
    if not d:
        return "null" if empty_as_null else "{}"
    return "{" + ",".join(jstr(k) + ":" + enc(d[k]) for k in sorted(d)) + "}"


def enc_proposal(p):
    return ("{" + '"topic":' + jstr(p["topic"]) + ',"id":' + jnum(p["id"]) +
            ',"proposer":' + jstr(p["proposer"]) + ',"data":' + jstr(p["data"]) +
            ',"status":' + str(p["status"]) + "}")


def enc_token(t):
    g = t["genesisProposal"]
    if g is None:
        gtext = "null"
    else:
        data = ("null" if not g["initialData"] else
                "[" + ",".join(enc_proposal(p) for p in g["initialData"]) + "]")
        gtext = ('{"proposeMinToken":' + jnum(g["proposeMinToken"]) +
                 ',"proposalEffectiveAmount":' + jnum(g["proposalEffectiveAmount"]) +
                 ',"initialData":' + data + "}")
    return ('{"name":' + jstr(t["name"]) + ',"totalSupply":' + jnum(t["totalSupply"]) +
            ',"addSupplyEnabled":' + ("true" if t["addSupplyEnabled"] else "false") +
            ',"burnEnabled":' + ("true" if t["burnEnabled"] else "false") +
            ',"decimal":' + str(t["decimal"]) +
            ',"initialAllocation":' + jmap(t["initialAllocation"], jnum) +
            ',"convertibleProportion":' + jnum(t["convertibleProportion"]) +
            ',"genesisProposal":' + gtext + "}")


ANY = "\u2026"  # ends an error text whose remainder is the JSON decoder's own wording


def decoded(fn, text, prefix):
    """fn(text), or a failure whose text begins with `prefix` when the text does not decode
    into the record (only keys that the rules keep apart can hold such text)."""
    try:
        return fn(text)
    except (Fail, ValueError, TypeError, AttributeError, KeyError):
        raise Fail(prefix + ANY)


def _no_float(text):
    raise Fail("fraction or exponent: " + text)


def parse(text):
    return json.loads(text, parse_float=_no_float, object_pairs_hook=lambda pairs: pairs)


def members(pairs, names):
    """Input members by declared name: the exact name first, else a case-folded match."""
    out = {}
    for key, value in pairs:
        target = key if key in names else next(
            (n for n in names if n.lower() == key.lower()), None)
        if target is not None:
            out[target] = value
    return out


def amount(v):
    if v is None:
        return None
    if isinstance(v, bool) or not isinstance(v, int):
        raise Fail("amount of wrong type")
    return v


def text_of(v):
    if v is not None and not isinstance(v, str):
        raise Fail("text of wrong type")
    return v


def dec_proposal(pairs):
    m = members(pairs, ["topic", "id", "proposer", "data", "status"])
    for k in ("topic", "proposer", "data"):
        text_of(m.get(k))
    if m.get("status") is not None and (isinstance(m["status"], bool)
                                        or not isinstance(m["status"], int)):
        raise Fail("status of wrong type")
    return {"topic": m.get("topic") or "", "id": amount(m.get("id")),
            "proposer": m.get("proposer") or "", "data": m.get("data") or "",
            "status": m.get("status") or 0}


def dec_token(text):
    m = members(parse(text), ["name", "totalSupply", "addSupplyEnabled", "burnEnabled",
                              "decimal", "initialAllocation", "convertibleProportion",
                              "genesisProposal"])
    g = None
    if m.get("genesisProposal") is not None:
        gm = members(m["genesisProposal"],
                     ["proposeMinToken", "proposalEffectiveAmount", "initialData"])
        g = {"proposeMinToken": amount(gm.get("proposeMinToken")),
             "proposalEffectiveAmount": amount(gm.get("proposalEffectiveAmount")),
             "initialData": [dec_proposal(p) for p in (gm.get("initialData") or [])]}
    alloc = {}
    for k, v in (m.get("initialAllocation") or []):
        alloc[k] = amount(v)
    return {"name": m.get("name") or "", "totalSupply": amount(m.get("totalSupply")),
            "addSupplyEnabled": bool(m.get("addSupplyEnabled")),
            "burnEnabled": bool(m.get("burnEnabled")), "decimal": m.get("decimal") or 0,
            "initialAllocation": alloc,
            "convertibleProportion": amount(m.get("convertibleProportion")),
            "genesisProposal": g}


ARG_AMOUNT = re.compile(r"[+-]?[0-9]+")


def arg_amount(text):
    return int(text) if ARG_AMOUNT.fullmatch(text) else None


def is_account(name):
    if not name:
        return False
    head = name.split("@", 1)[0]
    return head.startswith("QV") and re.fullmatch(r"[0-9]{16}", head[2:]) is not None


VOTE_KIND = {1: "_agree_", 2: "_oppose_", 3: "_waive_"}


class Model:
    def __init__(self, accounts, fees, key_rules=True):
        self.accounts = set(accounts)
        self.fees = dict(fees)
        self.key_rules = key_rules
        self.state = {}

    # ---- the call's view of the state
    def get(self, key):
        v = self.writes.get(key, self.state.get(key, ""))
        return v if v != "" else None

    def put(self, key, value):
        self.writes[key] = value

    def keys_in(self, start, end):
        keys = set(k for k in self.state if self.state[k] != "") | set(self.writes)
        return sorted(k for k in keys if start <= k < end and self.get(k) is not None)

    # ---- rules
    def address_ok(self, a):
        return not self.key_rules or a in self.accounts or is_account(a)

    def name_ok(self, n):
        return not self.key_rules or (n != "" and "_" not in n and n not in self.accounts
                                      and not is_account(n))

    def topic_ok(self, t):
        return not self.key_rules or "_" not in t

    def charge(self, method):
        stored = self.get("Fee_" + method)
        fee = int(stored) if stored is not None else self.fees.get(method, 0)
        if fee > 0:
            self.qfee += fee

    # ---- records
    def token(self, name):
        if not self.name_ok(name):
            raise Fail("token no exist")
        v = self.get("TOKEN_" + name)
        if v is None:
            raise Fail("token no exist")
        return decoded(dec_token, v, "token unmarshal failed: ")

    def owner(self, name):
        if not self.name_ok(name):
            raise Fail("token owner no exist")
        v = self.get("TOKEN_" + name + "_owner")
        if v is None:
            raise Fail("token owner no exist")
        return v

    def balance(self, name, addr):
        v = self.get("TOKEN_" + name + "_" + addr)
        if v is None:
            return 0
        if not ARG_AMOUNT.fullmatch(v):
            raise Fail("get address balance bigInt set string failed")
        return int(v)

    def save_balance(self, name, addr, value):
        self.put("TOKEN_" + addr + "_" + name, str(value))
        self.put("TOKEN_" + name + "_" + addr, str(value))

    def allowances(self, name, owner):
        v = self.get("TOKEN_" + name + "_allowances_" + owner)
        return {} if v is None else decoded(
            lambda t: {k: amount(x) for k, x in parse(t)}, v, "")

    def save_allowances(self, name, owner, table):
        self.put("TOKEN_" + name + "_allowances_" + owner, jmap(table, jnum, False))

    def voter_locks(self, name, addr):
        v = self.get("G_voting_" + name + "_" + addr)
        if v is None:
            return {}
        return decoded(lambda text: {t: (None if ids is None else {i: amount(x) for i, x in ids})
                                     for t, ids in parse(text)},
                       v, "addAddressVotingProposal unmarshal topic map failed: ")

    def save_voter_locks(self, name, addr, locks):
        self.put("G_voting_" + name + "_" + addr,
                 jmap(locks, lambda ids: jmap(ids, jnum), False))

    def proposer_lock(self, name, addr, prefix):
        v = self.get("G_proposal_" + name + "_" + addr + "_proposal")
        return None if v is None else decoded(
            lambda t: {k: text_of(x) for k, x in parse(t)}, v, prefix)

    def frozen(self, name, addr):
        f = 0
        for ids in self.voter_locks(name, addr).values():
            for x in (ids or {}).values():
                if x is not None and x > f:
                    f = x
        lock = self.proposer_lock(name, addr,
                                  "getVotingProposalByProposer failed: get db data unmarshal failed: ")
        for x in (lock or {}).values():
            if not ARG_AMOUNT.fullmatch(x):
                raise Fail("invalid getVotingProposalByProposer value")
            f = max(f, int(x))
        return f

    def proposal(self, name, topic, pid):
        v = self.get("G_proposal_" + name + "_" + topic + "_" + str(pid))
        if v is None:
            raise Fail("no proposal data found")
        return decoded(lambda t: dec_proposal(parse(t)), v, "")

    def vote_sum(self, name, topic, pid, option, release):
        prefix = "G_vote_" + name + "_" + topic + "_" + str(pid) + VOTE_KIND[option]
        total = 0
        for key in self.keys_in(prefix, prefix + "~"):
            voter = key[len(prefix):]
            v = self.get(key)
            if not ARG_AMOUNT.fullmatch(v):
                raise Fail("vote value invalid, address: " + voter)
            total += int(v)
            if release:
                locks = self.voter_locks(name, voter)
                if topic in locks:
                    ids = locks[topic]
                    if ids is None:
                        raise Fail("address voting topic pidMap empty when delete proposal by ID")
                    if str(pid) not in ids:
                        raise Fail(
                            "address voting amount in pidMap empty when delete proposal by ID")
                    del ids[str(pid)]
                    if not ids:
                        del locks[topic]
                    self.save_voter_locks(name, voter, locks)
        return total

    # ---- one call
    def call(self, who, method, args):
        self.writes = {}
        self.qfee = 0
        self.args_present = args
        try:
            body = getattr(self, "op_" + method)(who, lambda n: args.get(n, ""))
        except Fail as e:
            return False, str(e), {}, 0
        self.state.update(self.writes)
        return True, body, dict(self.writes), self.qfee

    def op_NewToken(self, me, arg):
        # No administrators are configured or stored: anyone may create a token.
        if "token" not in self.args_present:
            raise Fail("invalid param")
        t = dec_token(arg("token"))
        name = t["name"]
        if not self.name_ok(name):
            raise Fail("invalid token name")
        if self.get("TOKEN_" + name) is not None:
            raise Fail("token already exist")
        if t["totalSupply"] is None or t["totalSupply"] < 0:
            raise Fail("invalid token TotalSupply")
        if t["convertibleProportion"] is None or t["convertibleProportion"] < 0:
            raise Fail("invalid token ConvertibleProportion")
        if t["initialAllocation"]:
            for addr, v in t["initialAllocation"].items():
                if v is None or v <= 0:
                    raise Fail("invalid InitialAllocation value")
                if addr == "" or not self.address_ok(addr):
                    raise Fail("invalid token InitialAllocation")
                if addr == me:
                    raise Fail("the initial allocation scheme cannot include owner")
            if sum(t["initialAllocation"].values()) > t["totalSupply"]:
                raise Fail("invalid token InitialAllocation")
        g = t["genesisProposal"]
        if g is None:
            raise Fail("invalid token GenesisProposal")
        if g["proposeMinToken"] is None or g["proposeMinToken"] < 0:
            raise Fail("invalid token ProposeMinToken")
        if g["proposalEffectiveAmount"] is None or g["proposalEffectiveAmount"] < 0:
            raise Fail("invalid token ProposalEffectiveAmount")
        for p in g["initialData"]:
            if p["topic"] == "" or not self.topic_ok(p["topic"]):
                raise Fail("invalid token proposal initial topic")
            if p["id"] is None:
                p["id"] = 0
            if p["id"] > 0:
                raise Fail("invalid token proposal initial ID")
        self.put("TOKEN_" + name, enc_token(t))
        self.put("TOKEN_" + name + "_owner", me)
        for p in g["initialData"]:
            base = "G_proposal_" + name + "_" + p["topic"] + "_"
            self.put(base + str(p["id"]), enc_proposal(p))
            self.put(base + "latest", str(p["id"]))
            self.put(base + "data", p["data"])
        for addr, v in t["initialAllocation"].items():
            self.save_balance(name, addr, v)
        self.save_balance(name, me, t["totalSupply"] - sum(t["initialAllocation"].values()))
        self.charge("NewToken")
        return ""

    def op_TotalSupply(self, me, arg):
        t = self.token(arg("tokenName"))
        self.charge("TotalSupply")
        return str(t["totalSupply"] or 0)

    def op_BalanceOf(self, me, arg):
        name, addr = arg("tokenName"), arg("address")
        if name == "" or addr == "":
            raise Fail("tokenName and address param can not be empty")
        if not self.name_ok(name):
            raise Fail("invalid tokenName")
        b = self.balance(name, addr)
        if b == 0:
            return '{"balanceTotal":0,"frozen":null}'
        body = '{"balanceTotal":%d,"frozen":%d}' % (b, self.frozen(name, addr))
        self.charge("BalanceOf")
        return body

    def value(self, text, zero_error):
        v = arg_amount(text)
        if v is None:
            raise Fail("invalid value param")
        if v <= 0:
            raise Fail(zero_error)
        return v

    def op_Transfer(self, me, arg):
        name, to, text = arg("tokenName"), arg("to"), arg("value")
        if name == "" or to == "" or text == "":
            raise Fail("tokenName and to and value param can not be empty")
        if not self.name_ok(name):
            raise Fail("invalid tokenName")
        if not self.address_ok(to):
            raise Fail("invalid to address")
        v = self.value(text, "invalid transfer value")
        b = self.balance(name, me)
        if b < v:
            raise Fail("insufficient account balance")
        if b - self.frozen(name, me) < v:
            raise Fail("insufficient account balance transfer")
        self.save_balance(name, me, b - v)
        self.save_balance(name, to, self.balance(name, to) + v)
        self.charge("Transfer")
        return ""

    def op_TransferFrom(self, me, arg):
        name, frm, to, text = arg("tokenName"), arg("from"), arg("to"), arg("value")
        if "" in (name, frm, to, text):
            raise Fail("tokenName, from, to and value can not be empty")
        if not self.name_ok(name):
            raise Fail("invalid tokenName")
        if not self.address_ok(frm):
            raise Fail("invalid from address")
        if not self.address_ok(to):
            raise Fail("invalid to address")
        v = self.value(text, "invalid transfer value")
        table = self.allowances(name, frm)
        if table.get(me) is None:
            raise Fail("check appvore permission failed")
        if table[me] < v:
            raise Fail("check appvore value failed")
        b = self.balance(name, frm)
        if b < v:
            raise Fail("from address insufficient balance")
        if b - self.frozen(name, frm) < v:
            raise Fail("from address insufficient usable balance")
        self.save_balance(name, frm, b - v)
        self.save_balance(name, to, self.balance(name, to) + v)
        table[me] -= v
        self.save_allowances(name, frm, table)
        self.charge("TransferFrom")
        return ""

    def op_Approve(self, me, arg):
        name, spender, text = arg("tokenName"), arg("spender"), arg("value")
        if "" in (name, spender, text):
            raise Fail("tokenName, spender and value can not be empty")
        if not self.name_ok(name):
            raise Fail("invalid tokenName")
        if not self.address_ok(spender):
            raise Fail("invalid spender address")
        v = self.value(text, "invalid approve value")
        if self.balance(name, me) < v:
            raise Fail("insufficient balance for approve, please check approve value")
        table = self.allowances(name, me)
        table[spender] = v
        self.save_allowances(name, me, table)
        self.charge("Approve")
        return ""

    def op_Allowance(self, me, arg):
        name, spender = arg("tokenName"), arg("spender")
        if name == "" or spender == "":
            raise Fail("tokenName and spender can not be empty")
        if not self.name_ok(name):
            raise Fail("invalid tokenName")
        table = self.allowances(name, me)
        self.charge("Allowance")
        return str(table.get(spender) or 0)

    def supply_value(self, text, zero_error):
        v = arg_amount(text)
        if v is None:
            raise Fail("invalid value")
        if v <= 0:
            raise Fail(zero_error)
        return v

    def op_AddSupply(self, me, arg):
        name, text = arg("tokenName"), arg("value")
        if name == "" or text == "":
            raise Fail("invalid tokenName")
        t = self.token(name)
        if self.owner(name) != me:
            raise Fail("check token owner failed")
        if not t["addSupplyEnabled"]:
            raise Fail("token add supply disabled")
        v = self.supply_value(text, "invalid add supply value")
        t["totalSupply"] = (t["totalSupply"] or 0) + v
        self.put("TOKEN_" + name, enc_token(t))
        self.save_balance(name, me, self.balance(name, me) + v)
        self.charge("AddSupply")
        return ""

    def op_Burn(self, me, arg):
        name, text = arg("tokenName"), arg("value")
        if name == "" or text == "":
            raise Fail("invalid tokenName")
        t = self.token(name)
        if not t["burnEnabled"]:
            raise Fail("token burn disabled")
        v = self.supply_value(text, "invalid burn value")
        b = self.balance(name, me)
        if b < v:
            raise Fail("insufficient balance to burn")
        if b - self.frozen(name, me) < v:
            raise Fail("insufficient usalbe balance to burn")
        self.save_balance(name, me, b - v)
        t["totalSupply"] = (t["totalSupply"] or 0) - v
        self.put("TOKEN_" + name, enc_token(t))
        self.charge("Burn")
        return ""

    def op_QueryToken(self, me, arg):
        if arg("tokenName") == "":
            raise Fail("invalid tokenName")
        t = self.token(arg("tokenName"))
        self.charge("QueryToken")
        return enc_token(t)

    def op_QueryTokenOwner(self, me, arg):
        if arg("tokenName") == "":
            raise Fail("invalid tokenName")
        o = self.owner(arg("tokenName"))
        self.charge("QueryTokenOwner")
        return o

    def op_Propose(self, me, arg):
        name, topic, data = arg("tokenName"), arg("topic"), arg("data")
        if topic == "":
            raise Fail("topic can not be empty")
        if data == "":
            raise Fail("data can not be empty")
        if not self.topic_ok(topic):
            raise Fail("invalid topic")
        t = self.token(name)
        if self.balance(name, me) < (t["genesisProposal"]["proposeMinToken"] or 0):
            raise Fail("insufficient balance to initiate a proposal")
        if self.frozen(name, me) > 0:
            raise Fail("there are already participating proposals")
        latest = self.get("G_proposal_" + name + "_" + topic + "_latest")
        if latest is not None and not ARG_AMOUNT.fullmatch(latest):
            raise Fail("getLatestProposalID bigInt set string failed")
        pid = (int(latest) if latest is not None else 0) + 1
        p = {"topic": topic, "id": pid, "proposer": me, "data": data, "status": 1}
        self.put("G_proposal_" + name + "_" + topic + "_" + str(pid), enc_proposal(p))
        self.put("G_proposal_" + name + "_" + topic + "_latest", str(pid))
        self.put("G_proposal_" + name + "_" + me + "_proposal",
                 jmap({str(pid): str(self.balance(name, me))}, jstr, False))
        self.charge("Propose")
        return '{"ProposalID":%d}' % pid

    def proposal_ref(self, arg, empty_error):
        name, topic, pid = arg("tokenName"), arg("topic"), arg("proposalID")
        if "" in (name, topic, pid):
            raise Fail(empty_error)
        if not self.name_ok(name):
            raise Fail("invalid tokenName")
        if not self.topic_ok(topic):
            raise Fail("invalid topic")
        n = arg_amount(pid)
        if n is None:
            raise Fail("invalid proposalID")
        return name, topic, n

    def op_Vote(self, me, arg):
        opt = arg_amount(arg("option"))
        if opt not in (1, 2, 3):
            raise Fail("invalid vote option")
        v = arg_amount(arg("value"))
        if v is None or v <= 0:
            raise Fail("invalid vote value")
        name, topic, pid = self.proposal_ref(arg, "invalid param")
        if self.proposal(name, topic, pid)["status"] != 1:
            raise Fail("proposal closed")
        if self.balance(name, me) < v:
            raise Fail("insufficient balance to vote")
        if self.frozen(name, me) > 0:
            raise Fail("there are already participating proposals")
        key = "G_vote_" + name + "_" + topic + "_" + str(pid) + VOTE_KIND[opt] + me
        if self.get(key) is not None:
            raise Fail("this account has already voted")
        self.put(key, str(v))
        locks = self.voter_locks(name, me)
        ids = locks.setdefault(topic, {}) or {}
        locks[topic] = ids
        if str(pid) in ids:
            raise Fail("address voting proposal ID already exist")
        ids[str(pid)] = v
        self.save_voter_locks(name, me, locks)
        self.charge("Vote")
        return ""

    def op_CheckVote(self, me, arg):
        name, topic, pid = self.proposal_ref(arg, "invalid param")
        p = self.proposal(name, topic, pid)
        if p["status"] != 1:
            raise Fail("proposal closed")
        agree = self.vote_sum(name, topic, pid, 1, True)
        oppose = self.vote_sum(name, topic, pid, 2, True)
        waive = self.vote_sum(name, topic, pid, 3, True)
        t = self.token(name)
        effective = t["genesisProposal"]["proposalEffectiveAmount"] or 0
        status = 4 if agree + oppose + waive < effective else 2 if agree > oppose else 3
        p["status"] = status
        self.put("G_proposal_" + name + "_" + topic + "_" + str(pid), enc_proposal(p))
        if status == 2:
            self.put("G_proposal_" + name + "_" + topic + "_data", p["data"])
        lock = self.proposer_lock(name, p["proposer"], "")
        if lock is not None and str(pid) in lock:
            del lock[str(pid)]
            self.put("G_proposal_" + name + "_" + p["proposer"] + "_proposal",
                     jmap(lock, jstr, False))
        self.charge("CheckVote")
        return ('{"status":%d,"agreeCount":%d,"opposeCount":%d,"waiveCount":%d}'
                % (status, agree, oppose, waive))

    def query_ref(self, arg):
        name, topic, pid = arg("tokenName"), arg("topic"), arg("proposalID")
        if name == "" or topic == "":
            raise Fail("tokenName and topic param can not be empty")
        if pid == "":
            raise Fail("proposalID can not be empty")
        n = arg_amount(pid)
        if n is None:
            raise Fail("invalid proposalID")
        if not self.name_ok(name):
            raise Fail("invalid tokenName")
        if not self.topic_ok(topic):
            raise Fail("invalid topic")
        return name, topic, n

    def op_QueryProposal(self, me, arg):
        name, topic, pid = self.query_ref(arg)
        body = enc_proposal(self.proposal(name, topic, pid))
        self.charge("QueryProposal")
        return body

    def op_QueryProposalVotes(self, me, arg):
        name, topic, pid = self.query_ref(arg)
        sums = [self.vote_sum(name, topic, pid, o, False) for o in (1, 2, 3)]
        self.charge("QueryProposalVotes")
        return '{"agreeCount":%d,"opposeCount":%d,"waiveCount":%d}' % tuple(sums)

    def op_QueryTopic(self, me, arg):
        name, topic = arg("tokenName"), arg("topic")
        if name == "" or topic == "":
            raise Fail("tokenName and topic param can not be empty")
        if not self.name_ok(name):
            raise Fail("invalid tokenName")
        if not self.topic_ok(topic):
            raise Fail("invalid topic")
        data = self.get("G_proposal_" + name + "_" + topic + "_data")
        self.charge("QueryTopic")
        return data or ""
