# bar: tests.
