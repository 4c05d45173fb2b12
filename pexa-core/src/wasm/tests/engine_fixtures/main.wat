;; A main module as components have it: memory, a bump cabi_realloc, and an import that a shim
;; module provides through a table.
(module
  (import "shim" "log" (func $log (param i32 i32) (result i32)))
  (memory (export "memory") 1)
  (global $next (mut i32) (i32.const 4096))
  (func (export "cabi_realloc") (param i32 i32 i32 i32) (result i32)
    (local $p i32)
    global.get $next local.get 2 i32.add i32.const -1 i32.add
    i32.const 0 local.get 2 i32.sub i32.and
    local.tee $p local.get 3 i32.add global.set $next
    local.get $p)
  ;; Hands the text at (ptr, len) to `log`, which answers with a pointer to a copy it allocated.
  (func (export "run") (param i32 i32) (result i32)
    local.get 0 local.get 1 call $log)
  (data (i32.const 16) "hello"))
