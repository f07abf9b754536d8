#!/bin/sh
# The pattern as a user might write it in the shell instead: the same seven
# writes, one printf each, with sleep for the pause.
s=$(printf '\360\237\221\250\342\200\215\360\237\214\276')
printf '(a) %s%s%s:OK\n' "$s" "$s" "$s"
printf '(b) %s\b\b%s\b\b%s:NG\n' "$s" "$s" "$s"
printf '(c) %s\b%s\b%s:NG\n' "$s" "$s" "$s"
printf '(d) %s\b\b\b\b\b%s\b\b\b\b\b%s:OK\n' "$s" "$s" "$s"
printf '%s\n' '------ When sleep 1 second after three tavrin are drawn ------'
printf '(x) %s%s%s' "$s" "$s" "$s"
sleep 1
printf '\b\b\b\b\b: NG ???\n'
