#!/usr/bin/perl
# Lists the entries of an NTX index in index order with Debian's XBase
# module, an xBase reader written independently of this project's engine.
#
#   ntx_walk.pl INDEX            every entry: key as hex, a blank, record number
#   ntx_walk.pl --all INDEX      the same, with nothing skipped (see below)
#   ntx_walk.pl INDEX PREFIX     only the first entry at or above PREFIX
#                                (PREFIX given as hex), or nothing if none
#
# The module also lists the stale record number and key that other writers
# leave in the rightmost slot of an interior page, as an extra entry after
# that page's last subtree. Such an extra never rises above the entry before
# it, so the listing skips every entry that is not strictly above the one
# printed before it in (key, record number) order, and names each skipped
# entry on stderr. An index whose rightmost slots hold zeros lists nothing
# there: for such an index a line on stderr means an order fault.
#
# The index is opened without its table, so the key type is given: a
# compound key expression is not a field name the module could look up.
# Exit status 2 when the module cannot open the index.
use strict;
use warnings;
use XBase::Index;

my $all = @ARGV && $ARGV[0] eq '--all';
shift @ARGV if $all;
die "usage: $0 [--all] INDEX [HEX-PREFIX]\n" unless @ARGV == 1 || @ARGV == 2;
my ($file, $prefix_hex) = @ARGV;

my $index = XBase::ntx->new($file, type => 'C');
unless ($index) {
    print STDERR "ntx_walk: cannot open $file: ", XBase::Index->errstr, "\n";
    exit 2;
}

sub print_entry {
    my ($key, $recno) = @_;
    print unpack('H*', $key), ' ', $recno, "\n";
}

if (defined $prefix_hex) {
    $index->prepare_select_eq(pack('H*', $prefix_hex));
    my ($key, $recno) = $index->fetch;
    print_entry($key, $recno) if defined $key;
} else {
    $index->prepare_select;
    my ($last_key, $last_recno);
    while (my ($key, $recno) = $index->fetch) {
        # Plain string comparison of byte strings is unsigned byte order.
        my $above = !defined $last_key || $key gt $last_key
            || ($key eq $last_key && $recno > $last_recno);
        if (!$all && !$above) {
            print STDERR 'ntx_walk: skipped ', unpack('H*', $key), " $recno\n";
            next;
        }
        print_entry($key, $recno);
        ($last_key, $last_recno) = ($key, $recno);
    }
}
