# shellcheck shell=bash
# vsftpd as the comparison scripts start it (compare_ftp.sh, compare_r2r.sh):
# anonymous log-ins that write in /pub below the folder root, the control
# connections and transfers in vsftpd.log. Sourced, never run.

# vsftpd_conf DIR PORT: DIR/vsftpd.conf for 127.0.0.1:PORT, its chroot
# DIR/root and DIR/empty.
vsftpd_conf() {
  cat >"$1/vsftpd.conf" <<EOF
listen=YES
listen_address=127.0.0.1
listen_port=$2
background=NO
anonymous_enable=YES
local_enable=NO
anon_root=$1/root
ftp_username=ftp
no_anon_password=NO
write_enable=YES
anon_upload_enable=YES
anon_mkdir_write_enable=YES
anon_other_write_enable=YES
anon_world_readable_only=NO
anon_umask=022
secure_chroot_dir=$1/empty
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
syslog_enable=NO
xferlog_enable=YES
vsftpd_log_file=$1/vsftpd.log
log_ftp_protocol=YES
dual_log_enable=NO
mdtm_write=YES
connect_from_port_20=NO
pasv_enable=YES
port_enable=YES
use_localtime=NO
max_clients=0
max_per_ip=0
EOF
}
