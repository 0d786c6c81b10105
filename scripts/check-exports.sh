#!/usr/bin/env bash
# Checks that a zarns shared library exports its public API and nothing else:
# every header in include/zarns marks its declarations for export
# (ZARNS_API_BEGIN / ZARNS_API_END, and ZARNS_API on each class or struct
# it defines), and every name in the dynamic symbol
# table (`nm -D --defined-only`, demangled) is declared in include/zarns:
# each scope and the name itself appear as identifiers in those headers.
#   check-exports.sh [LIBRARY ...]   (default: build/libzarns.so build/memmgr/libmemmgr.so)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
headers=("$root"/include/zarns/*.h)
if [ "$#" -eq 0 ]; then
  set -- "$root/build/libzarns.so" "$root/build/memmgr/libmemmgr.so"
fi

status=0
for h in "${headers[@]}"; do
  [ "$(basename "$h")" = export.h ] && continue
  if ! grep -q '^ZARNS_API_BEGIN$' "$h" || ! grep -q '^ZARNS_API_END$' "$h"; then
    echo "check-exports: $h does not mark its declarations (ZARNS_API_BEGIN / ZARNS_API_END)"
    status=1
  fi
  unmarked=$(grep -nE '^\s*(class|struct) [A-Za-z_][A-Za-z_0-9]*\s*(final\s*)?(:[^;]*)?\{' "$h" || true)
  if [ -n "$unmarked" ]; then
    echo "check-exports: $h defines classes without ZARNS_API:"
    echo "$unmarked"
    status=1
  fi
done

for lib in "$@"; do
  out=$(mktemp)
  nm -D --defined-only "$lib" | awk 'NF >= 3 { print $3 }' | sed -E 's/^__odr_asan[._]//' | c++filt | perl -e '
    use strict;
    my %words;
    for my $h (@ARGV) {
      open my $f, "<", $h or die "$h: $!";
      local $/; my $t = <$f>;
      $t =~ s{/\*.*?\*/}{ }gs;    # comments
      $t =~ s{//[^\n]*}{ }g;
      $t =~ s{"(?:\\.|[^"\\])*"}{ }g;  # strings
      $words{$_} = 1 for $t =~ /([A-Za-z_][A-Za-z0-9_]*)/g;
    }
    @ARGV = ();
    my %linker = map { $_ => 1 } qw(_init _fini _edata _end __bss_start);
    my $bad = 0;
    while (my $sym = <STDIN>) {
      chomp $sym;
      next if $linker{$sym};
      my $n = $sym;
      $n =~ s/^(?:vtable|typeinfo|typeinfo name|VTT|guard variable) for //;
      $n =~ s/^(?:non-virtual|virtual) thunk to //;
      $n =~ s/\[abi:[^\]]*\]//g;
      $n =~ s/\(anonymous namespace\)/<anonymous>/g;
      # Operators: keep the scope, drop the operator itself.
      $n =~ s/(?:^|::)operator\b.*$//;
      1 while $n =~ s/<[^<>]*>//;   # template arguments
      $n =~ s/\(.*$//;               # parameters
      $n =~ s/^.* //;                # a return type before the name
      my @parts = grep { length } split /::/, $n;
      my @missing = grep { my $p = $_; $p =~ s/^~//; !$words{$p} } @parts;
      if (!@parts || $sym =~ /anonymous/ || @missing) {
        print "  $sym\n";
        $bad = 1;
      }
    }
    exit $bad;
  ' "${headers[@]}" > "$out" || {
    echo "check-exports: $(basename "$lib") exports names that include/zarns does not declare:"
    head -n 50 "$out"
    status=1
  }
  rm -f "$out"
done
[ "$status" -eq 0 ] && echo "check-exports: only the public API is exported ($*)"
exit "$status"
