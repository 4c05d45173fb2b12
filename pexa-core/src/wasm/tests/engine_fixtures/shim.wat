;; Trampolines through a table that a fixup module fills.
(module
  (type $log_t (func (param i32 i32) (result i32)))
  (table (export "$imports") 1 1 funcref)
  (func (export "log") (type $log_t)
    local.get 0 local.get 1 i32.const 0 call_indirect (type $log_t)))
