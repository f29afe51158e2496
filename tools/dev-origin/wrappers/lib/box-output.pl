# box-output.pl ACTION ARGUMENT...: what a box left, handled by descriptor, never through a
# path that a link could lead elsewhere. Run by lib/box.sh with the system's perl.
#
#   deliver [--empty] [--remove WORK] FROM TO
#   deliver [--empty] [--remove WORK] --into FOLDER FROM...
#     FROM, a file a box wrote, is opened once, without following a link or waiting on a
#     FIFO, and must be a regular file (not empty, unless --empty). Through that descriptor
#     it gets the modes of a new file, and TO (FOLDER/the name of FROM) is made of it: FROM
#     renamed to TO when both lie on one file system and the file the rename moved is the one
#     opened, else a copy of the opened file (TO replaced either way). Status 2: a FROM is not
#     a regular file; 3: it is empty; 1: TO cannot be written. With --remove, once all went
#     well, the folder WORK is removed with all it holds, as the wrapper's removal would (by
#     the same program, which saves starting one): best effort, what stays is left to it.
#   open FOLDER...
#     Every folder below each FOLDER, and FOLDER, that is closed to its owner gets u+rwx
#     before the walk enters it, so that all of it can be removed. Best effort: what fails
#     is left to the removal to report.
#   tidy [--keep-modes] FOLDER
#     As open, and no entry keeps a set-user-ID, set-group-ID or sticky bit or the group's or
#     others' writing (with --keep-modes, the modes but a folder's u+rwx stay). Status 3: an
#     entry is a device, a FIFO or a socket; 1: a change failed; 4: all went well, and the
#     folder holds symbolic links (0: and none).
#
# The walks go from folder to folder by descriptor (each entered through a descriptor opened
# without following a link, and left for "..", which must be the folder it came from), so a
# tree of any depth is walked; a mode is changed through a descriptor of the entry that
# was checked.
use strict;
use Fcntl qw(O_RDONLY O_WRONLY O_CREAT O_EXCL O_NOFOLLOW O_NONBLOCK O_DIRECTORY S_ISREG S_ISDIR S_ISLNK);

# A descriptor that names a file without opening it for reading or writing (Linux's O_PATH,
# which Fcntl does not export; its value on every architecture Debian builds but alpha,
# hppa and sparc).
use constant O_PATH => 010000000;

my $action = shift @ARGV // '';
my $saw_link = 0;  # whether a walk met a symbolic link
my $keep_modes = 0;  # whether a tidy walk keeps the entries' modes
if ($action eq 'deliver') {
  exit deliver(@ARGV);
} elsif ($action eq 'open' || $action eq 'tidy') {
  my $tidy = $action eq 'tidy';
  $keep_modes = $tidy && @ARGV && $ARGV[0] eq '--keep-modes' ? shift @ARGV : 0;
  my $status = 0;
  sysopen(my $start, '.', O_PATH | O_DIRECTORY) or exit 1;
  for my $folder (@ARGV) {
    $status = walk_from($folder, $tidy) || $status;
    chdir($start) or exit 1;
  }
  exit($tidy && $status == 0 && $saw_link ? 4 : $status);
}
die "usage: box-output.pl deliver|open|tidy ARGUMENT...\n";

sub deliver {
  my $empty = @_ && $_[0] eq '--empty' ? shift : 0;
  my $work;
  (undef, $work) = splice(@_, 0, 2) if @_ > 1 && $_[0] eq '--remove';
  my $status = deliver_files($empty, @_);
  remove_tree($work) if $status == 0 && defined $work;
  return $status;
}

sub deliver_files {
  my $empty = shift;
  my @pairs;
  if (@_ > 1 && $_[0] eq '--into') {
    my (undef, $folder, @from) = @_;
    @pairs = map { [$_, "$folder/" . s{.*/}{}r] } @from;
  } elsif (@_ == 2) {
    @pairs = ([@_]);
  } else {
    return 1;
  }
  for my $pair (@pairs) {
    my ($from, $to) = @$pair;
    sysopen(my $in, $from, O_RDONLY | O_NOFOLLOW | O_NONBLOCK) or return 2;
    my @made = stat($in);
    return 2 unless @made && S_ISREG($made[2]);
    return 3 unless $made[7] > 0 || $empty;
    chmod(0666 & ~umask, $in) or return 1;
    if (rename($from, $to)) {
      my @moved = lstat($to);
      next if @moved && $moved[0] == $made[0] && $moved[1] == $made[1];
      # Something else had taken FROM's place: it goes (never followed), the copy comes.
      unlink($to) or rmdir($to);
    } elsif (!$!{EXDEV}) {
      return 1;
    }
    copy($in, $to) or return 1;
  }
  return 0;
}

sub copy {
  my ($in, $to) = @_;
  unlink($to);
  sysopen(my $out, $to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666) or return 0;
  my $buffer;
  while (1) {
    my $read = sysread($in, $buffer, 1 << 20);
    if (!defined $read) { unlink($to); return 0 }
    last if $read == 0;
    for (my $done = 0; $done < $read;) {
      my $written = syswrite($out, $buffer, $read - $done, $done);
      if (!$written) { unlink($to); return 0 }
      $done += $written;
    }
  }
  close($out) or do { unlink($to); return 0 };
  return 1;
}

# Removes FOLDER (a path as given) with all it holds, walked as the open walk walks it: each
# folder gets u+rwx before the walk enters it, and no link is followed.
sub remove_tree {
  my ($folder) = @_;
  my @info = lstat($folder) or return;
  return unlink($folder) unless S_ISDIR($info[2]);
  sysopen(my $start, '.', O_PATH | O_DIRECTORY) or return;
  my $emptied = open_up($folder, \@info) && empty_folder(\@info);
  chdir($start) or return;
  rmdir($folder) if $emptied;
}

# Gives the folder NAME, that lstat saw as INFO, u+rwx and enters it.
sub open_up {
  my ($name, $info) = @_;
  my $mode = wanted_mode($info, 0);
  return 0 if $mode != ($info->[2] & 07777) && !change_mode($name, $info, $mode);
  return enter($name, $info);
}

# Removes all the current folder (HERE its stat values) holds; whether all of it went.
sub empty_folder {
  my ($here) = @_;
  opendir(my $listing, '.') or return 0;
  my @names = grep { $_ ne '.' && $_ ne '..' } readdir($listing);
  closedir($listing);
  my $all = 1;
  for my $name (@names) {
    my @info = lstat($name) or next;  # gone meanwhile
    if (!S_ISDIR($info[2])) {
      unlink($name) or $all = 0;
      next;
    }
    if (!open_up($name, \@info)) {
      $all = 0;
      next;
    }
    my $emptied = empty_folder(\@info);
    # Back up through "..", which must be the folder this walk came from.
    my @back = chdir('..') ? stat('.') : ();
    return 0 unless @back && $back[0] == $here->[0] && $back[1] == $here->[1];
    ($emptied && rmdir($name)) or $all = 0;
  }
  return $all;
}

# The modes an entry of these STAT values should have, or undef when it may not stay.
sub wanted_mode {
  my ($info, $tidy) = @_;
  my $mode = $info->[2] & 07777;
  if (S_ISDIR($info->[2])) {
    $mode |= 0700;
  } elsif ($tidy && !S_ISREG($info->[2])) {
    return undef;
  }
  return $tidy && !$keep_modes ? $mode & ~07022 : $mode;
}

# Gives NAME, of the current folder, MODE through a descriptor of the entry lstat saw (INFO).
sub change_mode {
  my ($name, $info, $mode) = @_;
  sysopen(my $entry, $name, O_PATH | O_NOFOLLOW) or return 0;
  my @now = stat($entry);
  return 0 unless @now && $now[0] == $info->[0] && $now[1] == $info->[1];
  return chmod($mode, '/proc/self/fd/' . fileno($entry));
}

# Enters NAME, a folder of the current folder that lstat saw as INFO.
sub enter {
  my ($name, $info) = @_;
  sysopen(my $folder, $name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW) or return 0;
  my @now = stat($folder);
  return @now && $now[0] == $info->[0] && $now[1] == $info->[1] && chdir($folder);
}

# The walk from FOLDER (a path as given); 0 when all went well, else its status.
sub walk_from {
  my ($folder, $tidy) = @_;
  my @info = lstat($folder);
  return 0 unless @info && S_ISDIR($info[2]);  # nothing to walk: the removal removes it
  my $mode = wanted_mode(\@info, $tidy);
  return 1 if $mode != ($info[2] & 07777) && !change_mode($folder, \@info, $mode);
  return 1 unless enter($folder, \@info);
  return walk(\@info, $tidy);
}

# Walks the current folder (HERE its stat values); returns a status as walk_from does: a
# tidy walk stops at the first failure, an open walk goes on past it.
sub walk {
  my ($here, $tidy) = @_;
  my $status = 0;
  opendir(my $listing, '.') or return 1;
  my @names = grep { $_ ne '.' && $_ ne '..' } readdir($listing);
  closedir($listing);
  for my $name (@names) {
    my @info = lstat($name) or next;  # gone meanwhile
    if (S_ISLNK($info[2])) {
      $saw_link = 1;
      next;
    }
    my $mode = wanted_mode(\@info, $tidy);
    return 3 unless defined $mode;
    my $failed = $mode != ($info[2] & 07777) && !change_mode($name, \@info, $mode);
    if (!$failed && S_ISDIR($info[2])) {
      if (enter($name, \@info)) {
        $failed = walk(\@info, $tidy);
        # Back up through "..", which must be the folder this walk came from.
        my @back = chdir('..') ? stat('.') : ();
        return 1 unless @back && $back[0] == $here->[0] && $back[1] == $here->[1];
      } else {
        $failed = 1;
      }
    }
    next unless $failed;
    return $failed if $tidy;
    $status = $failed;
  }
  return $status;
}
