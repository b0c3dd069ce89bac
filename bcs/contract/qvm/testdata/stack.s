# stackAlloc(n): moves the stack pointer down by n bytes, 16-byte aligned, and returns it. The
# node calls stackAlloc(0) to find the stack base the heap starts above.
	.globaltype __stack_pointer, i32
	.globl stackAlloc
	.export_name stackAlloc, stackAlloc
stackAlloc:
	.functype stackAlloc (i32) -> (i32)
	global.get __stack_pointer
	local.get 0
	i32.sub
	i32.const -16
	i32.and
	local.tee 0
	global.set __stack_pointer
	local.get 0
	end_function
