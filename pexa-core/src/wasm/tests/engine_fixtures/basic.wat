;; Host imports of every number type, memory, a global and the usual traps.
(module
  (import "host" "add" (func $add (param i32 i32) (result i32)))
  (import "host" "mix" (func $mix (param i32 i64 f32 f64) (result f64)))
  (import "host" "wide" (func $wide (param i64) (result i64)))
  (import "host" "fail" (func $fail))
  (import "host" "pair" (func $pair (param i32) (result i32 i64)))
  (memory (export "memory") 1 4)
  (global (export "counter") (mut i32) (i32.const 7))
  (global (export "fixed") i64 (i64.const -5))
  (func (export "call_add") (param i32 i32) (result i32)
    local.get 0 local.get 1 call $add)
  (func (export "call_mix") (param i32 i64 f32 f64) (result f64)
    local.get 0 local.get 1 local.get 2 local.get 3 call $mix)
  (func (export "call_wide") (param i64) (result i64)
    local.get 0 call $wide)
  (func (export "call_pair") (param i32) (result i64)
    (local $a i32) (local $b i64)
    local.get 0 call $pair
    local.set $b local.set $a
    local.get $a i64.extend_i32_s local.get $b i64.add)
  (func (export "call_fail") (result i32)
    call $fail i32.const 1)
  (func (export "echo") (param i32 i64 f32 f64) (result i32 i64 f32 f64)
    local.get 0 local.get 1 local.get 2 local.get 3)
  (func (export "sum") (param $p i32) (param $n i32) (result i32)
    (local $s i32)
    block $done
      loop $next
        local.get $n i32.eqz br_if $done
        local.get $s local.get $p i32.load8_u i32.add local.set $s
        local.get $p i32.const 1 i32.add local.set $p
        local.get $n i32.const 1 i32.sub local.set $n
        br $next
      end
    end
    local.get $s)
  (func (export "poke") (param i32 i32) local.get 0 local.get 1 i32.store8)
  (func (export "grow") (param i32) (result i32) local.get 0 memory.grow)
  (func (export "unreachable") unreachable)
  (func (export "out_of_bounds") (result i32) i32.const -1 i32.load)
  (func (export "divide") (param i32 i32) (result i32) local.get 0 local.get 1 i32.div_s)
  (func $recurse (export "recurse") (param i32) (result i32)
    local.get 0 i32.const 1 i32.add call $recurse)
  (func (export "spin") (loop $l br $l))
  (func (export "inc") (param i32) (result i32) local.get 0 i32.const 1 i32.add)
  ;; Calls the host `n` times (for measuring the cost of a call out of the guest).
  (func (export "add_many") (param $n i32) (result i32)
    (local $s i32)
    block $done
      loop $next
        local.get $n i32.eqz br_if $done
        local.get $s local.get $n call $add local.set $s
        local.get $n i32.const 1 i32.sub local.set $n
        br $next
      end
    end
    local.get $s)
  (data (i32.const 16) "\01\02\03\04\05"))
