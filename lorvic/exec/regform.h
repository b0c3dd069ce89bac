// The register form of a compiled function, built from its execution form.
#pragma once

#include "lorvic/exec/vm.h"

namespace qchain::lorvic::exec {

// Fills `f->reg_code`, `reg_origin` and `reg_tables` from `f->exec_code`; leaves them empty
// (the function then runs from the execution form) for code whose operand stack it cannot
// follow exactly.
void BuildRegForm(CompiledFunction* f);

// Off: functions compiled from now on get no register form; for tests that compare the two
// loops.
void SetRegisterFormForTesting(bool on);

}  // namespace qchain::lorvic::exec
