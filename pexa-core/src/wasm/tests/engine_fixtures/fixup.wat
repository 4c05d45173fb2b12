;; Fills the shim's table with the lowered import; its start function reports that it ran.
(module
  (import "" "$imports" (table 1 1 funcref))
  (import "" "0" (func $log (param i32 i32) (result i32)))
  (import "" "started" (func $started))
  (elem (i32.const 0) func $log)
  (start $started))
