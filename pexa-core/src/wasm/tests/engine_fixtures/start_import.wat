;; Nothing but a start function that is an import: how components call a main module's initialiser.
(module
  (import "main" "_initialize" (func $init))
  (start $init))
