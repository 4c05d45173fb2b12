;; Guest code that catches every exception around a failing host call (exception handling).
(module
  (import "host" "fail" (func $fail))
  (func (export "swallow") (result i32)
    try (result i32)
      call $fail
      i32.const 1
    catch_all
      i32.const 2
    end))
