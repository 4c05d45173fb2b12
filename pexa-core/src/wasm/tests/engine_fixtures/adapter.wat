;; Imports another instance's memory and allocator, like the WASI adapter.
(module
  (import "env" "memory" (memory 1))
  (import "env" "cabi_realloc" (func $realloc (param i32 i32 i32 i32) (result i32)))
  (func (export "store_word") (param i32) (result i32)
    (local $p i32)
    i32.const 0 i32.const 0 i32.const 4 i32.const 4 call $realloc local.tee $p
    local.get 0 i32.store
    local.get $p))
