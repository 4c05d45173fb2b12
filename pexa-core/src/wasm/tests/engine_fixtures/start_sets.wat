;; A start function that leaves a mark in the module's memory and global, and counts its runs; the
;; module already exports the name the engine would give its start function.
(module
  (memory (export "memory") 1)
  (global $runs (export "runs") (mut i32) (i32.const 0))
  (func $start
    (i32.store (i32.const 16) (i32.const 42))
    (global.set $runs (i32.add (global.get $runs) (i32.const 1))))
  (func (export "pexa:start") (result i32) (i32.const 7))
  (func (export "mark") (result i32) (i32.load (i32.const 16)))
  (func (export "again") (call $start))
  (func (export "boom") unreachable)
  (start $start))
