/* Vote rule, quorum count and vote routing of the chained-BFT driver: 4 validators, one of
 * which (0) is a twin whose two copies share one key and may sign anything, over 4 views. Each
 * honest validator may or may not get the proposal of a view; if its vote rule lets it, it
 * votes and the vote goes to the leader of the next view. That leader builds a certificate from
 * the votes it got, a twin leader adding its own signature at will, and the block is certified
 * when the count reaches the threshold of 3 (f = 1).
 *
 * The claim checked: a certified block has at least two honest voters, counting an honest
 * leader's implicit vote. With LEADER_COUNTED_TWICE (the leader's own signature and its implicit
 * vote as two), the twin leader and one honest voter certify a block and spin reports the
 * violation; with the leader counted once among the signers the claim holds. */

#define N 4
#define VIEWS 4
#define TWIN 0
#define THRESHOLD 3
#define LEADER(v) ((v) % N)

chan inbox[N] = [16] of { byte, byte };   /* (view, voter) to the leader of view + 1 */
byte lastVoteRound[N];
byte honestVotes[VIEWS + 2];
byte done = 0;

proctype Honest(byte id) {
  byte v = 1;
  do
  :: v <= VIEWS -> atomic {
     if
     :: v + 3 >= lastVoteRound[id] ->      /* the vote rule: view >= lastVoteRound - 3 */
        if
        :: lastVoteRound[id] < v -> lastVoteRound[id] = v
        :: else -> skip
        fi;
        if
        :: LEADER(v + 1) != id ->           /* a leader never sends a vote to itself */
           honestVotes[v]++;
           inbox[LEADER(v + 1)] ! v, id
        :: else -> skip
        fi
     :: skip                                /* the proposal never arrived */
     fi;
     v++ }
  :: else -> break
  od;
  done++
}

/* The leader of view v + 1 collects the votes for view v and counts them. */
proctype Collect(byte v) {
  byte leader = LEADER(v + 1);
  bool signer[N];
  byte view, voter, count, i;
  (done == N - 1);
  atomic {
  do
  :: inbox[leader] ?? [eval(v), voter] -> inbox[leader] ?? eval(v), voter; signer[voter] = true
  :: else -> break
  od;
  if
  :: leader == TWIN -> signer[TWIN] = true   /* the twin signs its own certificate */
  :: leader == TWIN -> skip
  :: else -> skip
  fi;
  count = 0;
  i = 0;
  do
  :: i < N -> if :: signer[i] -> count++ :: else -> skip fi; i++
  :: else -> break
  od;
#ifdef LEADER_COUNTED_TWICE
  count = count + 1;                          /* the implicit vote, whoever signed */
#else
  if
  :: !signer[leader] -> count = count + 1     /* the leader once, signed or implicit */
  :: else -> skip
  fi;
#endif
  if
  :: count >= THRESHOLD ->
     assert(honestVotes[v] + (leader != TWIN -> 1 : 0) >= 2)
  :: else -> skip
  fi
  }
}

init {
  atomic {
    run Honest(1); run Honest(2); run Honest(3);
    run Collect(1); run Collect(2); run Collect(3); run Collect(4)
  }
}
