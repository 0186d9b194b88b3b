/*
 * vfs_tavrin: the sharing modes of Tavrin's programs for every SMB open of a
 * share that holds a BBS tree.
 *
 * Copyright (C) the Tavrin authors
 *
 * This program is free software; you can redistribute it and/or modify it
 * under the terms of the GNU General Public License as published by the Free
 * Software Foundation; either version 3 of the License, or (at your option)
 * any later version. See LICENSE beside this file.
 *
 * Samba keeps the share modes of SMB opens in its own database, which
 * Tavrin's programs never read, and Tavrin keeps those of its opens as
 * byte-range locks in the lock file of each directory (SHARING.LCK), which
 * Samba never reads. This module makes each SMB open of a file take the
 * claim that a Tavrin open of the same mode takes, through Tavrin's own
 * claim code (claims.h), and refuses the open with
 * NT_STATUS_SHARING_VIOLATION where a conflicting open stands.
 *
 * The claim is taken in create_file, before the open below it: Samba opens
 * the file, and truncates it for an overwrite, before it checks its own
 * share modes, so a refusal decided later would come after the truncation.
 * The claim lives with the open's file handle (fsp->fh) and is given up
 * when the last close frees it: Samba serves a DOS compatibility-mode open
 * that meets another of the same client by sharing that open's handle, as
 * DOS does, and the claim must stand while either does. A client that goes
 * has its files closed; a process that dies has its locks dropped by the
 * kernel. A descriptor closed to reopen a file that stays open gives up
 * nothing. A claimed open is never made durable, since a claim cannot
 * outlive the smbd process that holds it.
 *
 * Modes: an open claims only when it reads or writes the file's data (an
 * open of attributes alone meets no share mode). Write access is
 * FILE_WRITE_DATA, FILE_APPEND_DATA, GENERIC_WRITE, GENERIC_ALL or
 * MAXIMUM_ALLOWED, or a disposition that truncates; read access is
 * FILE_READ_DATA, FILE_EXECUTE, GENERIC_READ, GENERIC_EXECUTE, GENERIC_ALL or
 * MAXIMUM_ALLOWED. Share access without FILE_SHARE_READ denies reading,
 * without FILE_SHARE_WRITE writing: deny-none, deny-read, deny-write and
 * deny-all, each claimed as a Tavrin open of that mode claims it.
 */

#include "includes.h"
#include "smbd/smbd.h"

#include "claims.h"

/* The one symbol the module exports: smbd calls it when it loads the file. */
__attribute__((visibility("default"))) NTSTATUS samba_init_module(TALLOC_CTX *ctx);

/* The claim of an open, a talloc child of its file handle. */
struct tavrin_open {
	struct tavrin_claim *claim;
};

static int tavrin_give_up(struct tavrin_open *open)
{
	tavrin_claim_release(open->claim);
	return 0;
}

/* The fsp extension only marks an open that claims. */
struct tavrin_mark {
	bool claims;
};

static const uint32_t tavrin_write_access =
	SEC_FILE_WRITE_DATA | SEC_FILE_APPEND_DATA | SEC_GENERIC_WRITE |
	SEC_GENERIC_ALL | SEC_FLAG_MAXIMUM_ALLOWED;
static const uint32_t tavrin_read_access =
	SEC_FILE_READ_DATA | SEC_FILE_EXECUTE | SEC_GENERIC_READ |
	SEC_GENERIC_EXECUTE | SEC_GENERIC_ALL | SEC_FLAG_MAXIMUM_ALLOWED;

static bool tavrin_truncates(uint32_t create_disposition)
{
	return create_disposition == FILE_SUPERSEDE ||
	       create_disposition == FILE_OVERWRITE ||
	       create_disposition == FILE_OVERWRITE_IF;
}

/* Whether the open names a file whose data it may read or write: not a
 * directory, a stream or a snapshot. */
static bool tavrin_names_a_file(const struct smb_filename *smb_fname,
				uint32_t create_options)
{
	if (create_options & FILE_DIRECTORY_FILE) {
		return false;
	}
	if (smb_fname->stream_name != NULL || smb_fname->twrp != 0) {
		return false;
	}
	return !VALID_STAT(smb_fname->st) || !S_ISDIR(smb_fname->st.st_ex_mode);
}

/* The absolute host path of the file the open names. */
static char *tavrin_host_path(TALLOC_CTX *ctx, vfs_handle_struct *handle,
			      const struct files_struct *dirfsp,
			      const struct smb_filename *smb_fname)
{
	struct smb_filename *full = full_path_from_dirfsp_atname(
		ctx, dirfsp != NULL ? dirfsp : handle->conn->cwd_fsp, smb_fname);

	if (full == NULL) {
		return NULL;
	}
	if (full->base_name[0] == '/') {
		return full->base_name;
	}
	return talloc_asprintf(ctx, "%s/%s", handle->conn->connectpath,
			       full->base_name);
}

static NTSTATUS tavrin_claim(vfs_handle_struct *handle,
			     const struct files_struct *dirfsp,
			     const struct smb_filename *smb_fname,
			     bool reads, bool writes, bool denies_reads,
			     bool denies_writes, struct tavrin_claim **claim)
{
	TALLOC_CTX *frame = talloc_stackframe();
	char *path = tavrin_host_path(frame, handle, dirfsp, smb_fname);
	enum tavrin_claim_status taken;

	if (path == NULL) {
		TALLOC_FREE(frame);
		return NT_STATUS_NO_MEMORY;
	}
	taken = tavrin_claim_take(path, reads, writes, denies_reads,
				  denies_writes, claim);
	if (taken == TAVRIN_CLAIM_CONFLICT) {
		DBG_INFO("%s: a conflicting open stands\n", path);
	}
	TALLOC_FREE(frame);
	switch (taken) {
	case TAVRIN_CLAIM_OK:
		return NT_STATUS_OK;
	case TAVRIN_CLAIM_CONFLICT:
		return NT_STATUS_SHARING_VIOLATION;
	case TAVRIN_CLAIM_ACCESS_DENIED:
		return NT_STATUS_ACCESS_DENIED;
	default:
		return NT_STATUS_UNEXPECTED_IO_ERROR;
	}
}

/* After a refusal of an open that Samba retries (an SMB1 open refused for
 * a sharing violation is tried again for a second): ends Samba's record of
 * the retry, as Samba's own open does before it decides, so that the next
 * try is measured from the first and the last is answered. */
static void tavrin_end_retry(struct smb_request *req)
{
	if (req != NULL &&
	    get_deferred_open_message_state(req, &req->request_time, NULL)) {
		remove_deferred_open_message_smb(req->xconn, req->mid);
	}
}

static NTSTATUS tavrin_create_file(vfs_handle_struct *handle,
				   struct smb_request *req,
				   struct files_struct *dirfsp,
				   struct smb_filename *smb_fname,
				   uint32_t access_mask,
				   uint32_t share_access,
				   uint32_t create_disposition,
				   uint32_t create_options,
				   uint32_t file_attributes,
				   uint32_t oplock_request,
				   const struct smb2_lease *lease,
				   uint64_t allocation_size,
				   uint32_t private_flags,
				   struct security_descriptor *sd,
				   struct ea_list *ea_list,
				   files_struct **result,
				   int *pinfo,
				   const struct smb2_create_blobs *in_context_blobs,
				   struct smb2_create_blobs *out_context_blobs)
{
	bool writes = (access_mask & tavrin_write_access) != 0 ||
		      tavrin_truncates(create_disposition);
	bool reads = (access_mask & tavrin_read_access) != 0;
	bool denies_reads = (share_access & FILE_SHARE_READ) == 0;
	bool denies_writes = (share_access & FILE_SHARE_WRITE) == 0;
	struct tavrin_claim *claim = NULL;
	struct tavrin_open *open = NULL;
	struct tavrin_mark *mark = NULL;
	NTSTATUS status;

	if ((reads || writes) &&
	    tavrin_names_a_file(smb_fname, create_options)) {
		status = tavrin_claim(handle, dirfsp, smb_fname, reads, writes,
				      denies_reads, denies_writes, &claim);
		if (!NT_STATUS_IS_OK(status)) {
			tavrin_end_retry(req);
			return status;
		}
	}

	status = SMB_VFS_NEXT_CREATE_FILE(handle, req, dirfsp, smb_fname,
					  access_mask, share_access,
					  create_disposition, create_options,
					  file_attributes, oplock_request,
					  lease, allocation_size,
					  private_flags, sd, ea_list, result,
					  pinfo, in_context_blobs,
					  out_context_blobs);
	if (claim == NULL) {
		return status;
	}
	if (!NT_STATUS_IS_OK(status) || *result == NULL ||
	    (*result)->fsp_flags.is_directory) {
		tavrin_claim_release(claim);
		return status;
	}
	open = talloc((*result)->fh, struct tavrin_open);
	mark = open == NULL ? NULL
			    : VFS_ADD_FSP_EXTENSION(handle, *result,
						    struct tavrin_mark, NULL);
	if (mark == NULL) {
		TALLOC_FREE(open);
		tavrin_claim_release(claim);
		close_file_free(req, result, ERROR_CLOSE);
		return NT_STATUS_NO_MEMORY;
	}
	mark->claims = true;
	open->claim = claim;
	talloc_set_destructor(open, tavrin_give_up);
	return NT_STATUS_OK;
}

static NTSTATUS tavrin_durable_cookie(vfs_handle_struct *handle,
				      struct files_struct *fsp,
				      TALLOC_CTX *mem_ctx, DATA_BLOB *cookie)
{
	if (VFS_FETCH_FSP_EXTENSION(handle, fsp) != NULL) {
		return NT_STATUS_NOT_SUPPORTED;
	}
	return SMB_VFS_NEXT_DURABLE_COOKIE(handle, fsp, mem_ctx, cookie);
}

static struct vfs_fn_pointers vfs_tavrin_fns = {
	.create_file_fn = tavrin_create_file,
	.durable_cookie_fn = tavrin_durable_cookie,
};

NTSTATUS samba_init_module(TALLOC_CTX *ctx)
{
	return smb_register_vfs(SMB_VFS_INTERFACE_VERSION, "tavrin",
				&vfs_tavrin_fns);
}
